// bc_test_listen: TCP listeners for the discovery tests' hosts.
//
//   bc_test_listen ADDRESS:PORT...
//
// Listens on every given IPv4 address and port, accepts connections and
// closes them at once, until SIGTERM or SIGINT. Started inside a test
// network namespace by scripts/netns-discovery.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "base/strings.h"

namespace {

volatile std::sig_atomic_t stop = 0;

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGTERM, [](int) { stop = 1; });
  std::signal(SIGINT, [](int) { stop = 1; });
  std::vector<pollfd> fds;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto colon = arg.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    if (colon == std::string::npos ||
        ::inet_pton(AF_INET, arg.substr(0, colon).c_str(), &sa.sin_addr) != 1) {
      std::fprintf(stderr, "bc_test_listen: bad address %s\n", argv[i]);
      return 2;
    }
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(arg.substr(colon + 1))));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd, 128) != 0) {
      std::fprintf(stderr, "bc_test_listen: %s: %s\n", argv[i], bc::ErrnoText(errno).c_str());
      return 1;
    }
    fds.push_back({fd, POLLIN, 0});
  }
  while (!stop) {
    int n = ::poll(fds.data(), fds.size(), 1000);
    if (n <= 0) continue;
    for (auto& p : fds) {
      if (!(p.revents & POLLIN)) continue;
      for (int c; (c = ::accept(p.fd, nullptr, nullptr)) >= 0;) ::close(c);
    }
  }
  return 0;
}
