#include "testing/nats_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "testing/free_port.h"

extern char** environ;

namespace bc::testing::nats {

bool Enabled() { return !Getenv("BRINDLECOT_TEST_NATS_URL").empty(); }

namespace {

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string ServerBinary() {
  for (const char* p : {"/usr/sbin/nats-server", "/usr/bin/nats-server"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "nats-server";
}

}  // namespace

StatusOr<std::unique_ptr<NatsServer>> NatsServer::Create() {
  int port = 0;
  try {
    port = testing::FreePort(testing::PortUse::kTcp);
  } catch (const std::runtime_error& e) {
    return Fail(Errorf("{}", e.what()));
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "bc-nats-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(Errorf("mkdtemp: {}", ErrnoText(errno)));
  return std::unique_ptr<NatsServer>(new NatsServer(port, tmpl));
}

NatsServer::~NatsServer() {
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string NatsServer::url() const { return fmt::format("nats://127.0.0.1:{}", port_); }

Status NatsServer::Start() {
  if (pid_ > 0) return Ok();
  std::string bin = ServerBinary();
  // The metrics stream asks for a 5 GiB byte limit, and nats-server refuses a
  // stream whose limit exceeds what it reserves for file storage (by default
  // three quarters of the free disk), so a test on a nearly full disk would
  // fail for no fault of the code. Storage is reserved, not allocated: name a
  // ceiling the streams of a test never reach.
  const std::string conf = dir_ + "/server.conf";
  {
    std::ofstream out(conf);
    out << "jetstream {\n  store_dir: \"" << dir_ << "/store\"\n"
        << "  max_file_store: 1TB\n  max_memory_store: 256MB\n}\n";
    if (!out) return Fail(Errorf("write {}: {}", conf, ErrnoText(errno)));
  }
  std::vector<std::string> args = {bin,  "-a",  "127.0.0.1", "-p", std::to_string(port_),
                                   "-js", "-c", conf,        "-l", dir_ + "/server.log"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, bin.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return Fail(Errorf("spawn {}: {}", bin, ErrnoText(rc)));
  pid_ = pid;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (Accepts(port_)) return Ok();
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return Fail(Errorf("nats-server on port {} exited at start (see {}/server.log)", port_, dir_));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Stop();
  return Fail(Errorf("nats-server on port {} did not start", port_));
}

void NatsServer::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

}  // namespace bc::testing::nats
