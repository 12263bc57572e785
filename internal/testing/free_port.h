// FreePort: a loopback port that was free a moment ago, for tests that must
// tell a program its listen address before it starts. Another process may
// take it in between; tests that can listen on port 0 should.
//
// Test code only: when the kernel gives no port, it throws
// std::runtime_error, which fails the test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "base/strings.h"

namespace bc::testing {

// What the port has to be free for: a TCP listener, a UDP socket, or both
// (a server such as dnsmasq that answers on the two).
enum class PortUse { kTcp, kUdp, kTcpAndUdp };

// `n` distinct loopback ports free for `use` at the time of the call: every
// port is held until all are picked.
inline std::vector<uint16_t> FreePorts(size_t n, PortUse use = PortUse::kTcpAndUdp) {
  std::vector<int> held;
  std::vector<uint16_t> ports;
  auto release = [&] {
    for (int fd : held) ::close(fd);
  };
  auto bind_to = [](int type, uint16_t port, int* fd) {
    *fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (*fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return ::bind(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  };
  const int first = use == PortUse::kTcp ? SOCK_STREAM : SOCK_DGRAM;
  for (int attempt = 0; ports.size() < n; ++attempt) {
    if (attempt == 50 * static_cast<int>(n)) {
      const int err = errno;
      release();
      throw std::runtime_error("no free loopback port: " + ErrnoText(err));
    }
    int fd = -1;
    if (!bind_to(first, 0, &fd)) {
      if (fd >= 0) ::close(fd);
      continue;
    }
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const uint16_t port = ntohs(a.sin_port);
    held.push_back(fd);
    if (use == PortUse::kTcpAndUdp) {
      int tcp = -1;
      const bool ok = bind_to(SOCK_STREAM, port, &tcp);
      if (tcp >= 0) held.push_back(tcp);
      if (!ok) continue;  // the UDP socket stays held, so the next try differs
    }
    ports.push_back(port);
  }
  release();
  return ports;
}

// One such port.
inline uint16_t FreePort(PortUse use = PortUse::kTcpAndUdp) { return FreePorts(1, use)[0]; }

}  // namespace bc::testing
