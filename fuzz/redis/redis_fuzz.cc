// The Redis answer reader of the "redis" check: the real check runs against a
// loopback server that answers its AUTH, SELECT, PING and GET with the
// input, then ends its side and drains what the check still sends.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "common/fuzz_input.h"
#include "sensor/plugins/redis/redis.h"

namespace {

class Responder {
 public:
  Responder() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listen_fd_, 4) != 0) {
      bc::fuzz::Violated();
    }
    socklen_t len = sizeof sa;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    std::thread([this] { Serve(); }).detach();  // lives as long as the process
  }

  uint16_t port() const { return port_; }

  // The answer of the next connection.
  void Set(std::string_view answer) {
    std::lock_guard lk(mu_);
    answer_ = std::string(answer);
  }

 private:
  void Serve() {
    for (;;) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      std::string answer;
      {
        std::lock_guard lk(mu_);
        answer = answer_;
      }
      std::string_view rest = answer;
      while (!rest.empty()) {
        ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
      ::shutdown(fd, SHUT_WR);
      char buf[4096];
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      ::close(fd);
    }
  }

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::string answer_;
};

Responder& Peer() {
  static Responder* r = new Responder();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  bc::fuzz::QuietLog();
  (void)Peer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto plugin = bc::plugins::redis::New();
  Peer().Set(bc::fuzz::Text(data, size));
  bc::sensor::Params params = {{"port", std::to_string(Peer().port())},
                               {"password", "pw"},
                               {"db", "2"},
                               {"get_key", "k"},
                               {"timeout_ms", "2000"}};
  (void)plugin->Check(bc::Context::Background(), "127.0.0.1", params);
  return 0;
}
