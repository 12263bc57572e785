// Test support for gossip: a fake clock, a log capture, running nodes on
// loopback and a plain UDP socket for hand-made datagrams. Tests only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/testing/log_capture.h"
#include "gossip/gossip.h"
#include "testing/free_port.h"

namespace bc::gossip::testing {

// A clock that moves only when told to. Its instants carry a fixed offset so
// that tests see the writer's offset on the wire.
class FakeClock {
 public:
  explicit FakeClock(int32_t offset_sec = 2 * 3600)
      : ns_(Time::Now().UTC().UnixNano()), offset_(offset_sec) {}
  Time Now() const {
    Time t = Time::FromUnixNano(ns_.load());
    t.offset_sec = offset_;
    return t;
  }
  void Advance(std::chrono::nanoseconds d) { ns_.fetch_add(d.count()); }
  Clock AsClock() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<int64_t> ns_;
  int32_t offset_;
};

inline Time Plus(Time t, std::chrono::nanoseconds d) {
  Time r = Time::FromUnixNano(t.UnixNano() + d.count());
  r.offset_sec = t.offset_sec;
  return r;
}

// Collects every log line of the process while alive.
using bc::testing::LogCapture;

// Polls `pred` until it holds or `limit` passes.
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// `n` distinct UDP ports on 127.0.0.1 that were free a moment ago.
inline std::vector<uint16_t> FreePorts(size_t n) {
  return ::bc::testing::FreePorts(n, ::bc::testing::PortUse::kUdp);
}

inline std::string LoopbackAddr(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

inline size_t Handled(const Counters& c) {
  return c.merged + c.malformed + c.oversized + c.table_full;
}

// A node running Start in a thread of its own until Stop or destruction.
class RunningNode {
 public:
  explicit RunningNode(Config cfg) : node_(New(std::move(cfg))) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, c = ctx] {
      auto st = node_->Start(c);
      if (!st) {
        std::lock_guard lk(mu_);
        err_ = st.error();
      }
    });
  }
  ~RunningNode() { Stop(); }
  void Stop() {
    if (thread_.joinable()) {
      cancel_();
      thread_.join();
    }
  }
  Gossip& operator*() { return *node_; }
  Gossip* operator->() { return node_.get(); }
  std::optional<Error> Err() {
    std::lock_guard lk(mu_);
    return err_;
  }
  bool HasPeer(const std::string& id) const {
    auto peers = node_->Peers();
    return std::any_of(peers.begin(), peers.end(), [&](const Node& n) { return n.id == id; });
  }
  std::optional<Node> Peer(const std::string& id) const {
    for (auto& n : node_->Peers())
      if (n.id == id) return n;
    return std::nullopt;
  }

 private:
  std::unique_ptr<Gossip> node_;
  CancelFunc cancel_;
  std::thread thread_;
  std::mutex mu_;
  std::optional<Error> err_;
};

// A plain UDP socket on loopback for hand-made datagrams.
class TestSocket {
 public:
  explicit TestSocket(bool v6 = false) : v6_(v6) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (v6) {
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_addr = in6addr_loopback;
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      socklen_t len = sizeof sa;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
      port_ = ntohs(sa.sin6_port);
    } else {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      socklen_t len = sizeof sa;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
      port_ = ntohs(sa.sin_port);
    }
  }
  ~TestSocket() { ::close(fd_); }
  TestSocket(const TestSocket&) = delete;
  TestSocket& operator=(const TestSocket&) = delete;

  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  std::string Addr() const {
    return v6_ ? "[::1]:" + std::to_string(port_) : LoopbackAddr(port_);
  }

  // Sends to the loopback port; false when the platform refuses.
  bool SendTo(uint16_t port, std::string_view data) {
    ssize_t n;
    if (v6_) {
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_addr = in6addr_loopback;
      sa.sin6_port = htons(port);
      n = ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } else {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sa.sin_port = htons(port);
      n = ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    return n == static_cast<ssize_t>(data.size());
  }

  // One datagram, or nullopt after `limit`.
  std::optional<std::string> Receive(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string buf(70000, '\0');
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

 private:
  bool v6_;
  int fd_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
};

}  // namespace bc::gossip::testing
