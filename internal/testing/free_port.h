// FreePort: a loopback port that was free a moment ago, for tests that must
// tell a program its listen address before it starts. Another process may
// take it in between; tests that can listen on port 0 should. The ports are
// picked at random below the range the kernel hands out to outgoing
// connections, so that the many loopback connections of tests running
// beside it cannot take a port between its pick and its use.
//
// Test code only: when the kernel gives no port, it throws
// std::runtime_error, which fails the test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "base/strings.h"

namespace bc::testing {

// What the port has to be free for: a TCP listener, a UDP socket, or both
// (a server such as dnsmasq that answers on the two).
enum class PortUse { kTcp, kUdp, kTcpAndUdp };

// A random port in the 12,768 ports below the kernel's range for outgoing
// connections (ip_local_port_range; 32768 when it cannot be read).
inline uint16_t PickBelowEphemeral() {
  static const int top = [] {
    int low = 32768, high = 0;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
      if (std::fscanf(f, "%d %d", &low, &high) != 2 || low <= 2048) low = 32768;
      std::fclose(f);
    }
    return low;
  }();
  const int bottom = std::max(1024, top - 12768);
  static thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<uint16_t>(std::uniform_int_distribution<int>(bottom, top - 1)(rng));
}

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
    const uint16_t port = PickBelowEphemeral();
    if (!bind_to(first, port, &fd)) {
      if (fd >= 0) ::close(fd);
      continue;
    }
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
