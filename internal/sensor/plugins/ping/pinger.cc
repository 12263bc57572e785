#include "sensor/plugins/ping/pinger.h"

#include <netinet/icmp6.h>
#include <netinet/ip.h>
#include <linux/filter.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include "base/uuid.h"
#include "net/netio.h"
#include "net/resolve.h"

namespace bc::plugins::ping {

namespace {

constexpr size_t kPayload = 24;
constexpr size_t kHeader = 8;
constexpr size_t kTracker = 8;
constexpr int kHopLimit = 64;

Error Errno(const char* op, int err) { return Errorf("{}: {}", op, ErrnoText(err)); }

uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t(p[i]) << 8) | p[i + 1];
  if (n & 1) sum += uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// A raw ICMP socket is handed a copy of every ICMP packet the host
// receives: with many pings waiting at once (hosts that never answer), each
// reply would wake every one of them. This filter lets the kernel keep only
// echo replies carrying `ident`; the reader still checks each packet.
void KeepOwnReplies(int fd, bool v6, uint16_t ident) {
  const uint8_t reply = v6 ? ICMP6_ECHO_REPLY : ICMP_ECHOREPLY;
  std::vector<sock_filter> code;
  // Raw IPv4 packets begin with the IP header: X = its length.
  if (!v6) code.push_back(BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0));
  code.push_back(BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0));  // type
  code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, reply, 0, 3));
  code.push_back(BPF_STMT(BPF_LD | BPF_H | BPF_IND, 4));  // identifier
  code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ident, 0, 1));
  code.push_back(BPF_STMT(BPF_RET | BPF_K, 0xffff));
  code.push_back(BPF_STMT(BPF_RET | BPF_K, 0));
  sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
  ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog);
}

}  // namespace

StatusOr<Pinger> Pinger::New(const Context& ctx, const std::string& target) {
  net::CancelFd cancel(ctx);
  auto resolver = net::Resolver::System();
  if (!resolver) return Fail(resolver.error());
  auto ips = (*resolver)->LookupIP(cancel, target, std::nullopt);
  if (!ips) return Fail(ips.error());
  if (ips->empty()) return Fail(Errorf("lookup {}: no such host", target));
  const net::IPAddr* pick = &ips->front();
  for (const auto& ip : *ips) {
    if (ip.IsV4()) {
      pick = &ip;
      break;
    }
  }
  net::IPAddr addr = *pick;
  if (addr.family == AF_INET6 && addr.IsV4()) {
    // An IPv4-mapped address is pinged over ICMP, not ICMPv6.
    net::IPAddr v4;
    v4.family = AF_INET;
    std::memcpy(v4.bytes, addr.bytes + 12, 4);
    addr = v4;
  }
  Pinger p;
  p.addr_len_ = addr.ToSockaddr(0, p.addr_);
  return p;
}

StatusOr<Pinger::Outcome> Pinger::Run(const Context& ctx) {
  const bool v6 = ipv6();
  const int family = v6 ? AF_INET6 : AF_INET;
  const int proto = v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP};
  const int type = privileged_ ? SOCK_RAW : SOCK_DGRAM;
  // Every request of this run carries the run's identifier and a random
  // tracker, so replies to other runs (raw sockets see them all) are ignored.
  uint8_t tracker[kTracker];
  RandomBytes(tracker, sizeof tracker);
  uint16_t ident;
  RandomBytes(&ident, sizeof ident);
  net::UniqueFd sock(::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, proto));
  if (!sock.valid()) return Fail(Errno("socket", errno));
  if (privileged_) KeepOwnReplies(sock.get(), v6, ident);
  if (v6) {
    int hops = kHopLimit;
    ::setsockopt(sock.get(), IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops);
    if (privileged_) {
      icmp6_filter filter;
      ICMP6_FILTER_SETBLOCKALL(&filter);
      ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
      ::setsockopt(sock.get(), IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
    }
  } else {
    int ttl = kHopLimit;
    ::setsockopt(sock.get(), IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
  }
  net::CancelFd cancel(ctx);

  const auto start = Clock::now();
  const auto deadline = start + limit_;
  std::map<uint16_t, Clock::time_point> waiting;  // sent and unanswered, by sequence
  std::vector<double> rtts;
  int sent = 0;
  uint16_t seq = 0;
  auto next_send = start;

  auto send_one = [&]() -> Status {
    uint8_t pkt[kHeader + kPayload] = {};
    pkt[0] = v6 ? ICMP6_ECHO_REQUEST : ICMP_ECHO;
    Put16(pkt + 4, ident);
    Put16(pkt + 6, seq);
    std::memcpy(pkt + kHeader, tracker, sizeof tracker);
    if (!v6) Put16(pkt + 2, Checksum(pkt, sizeof pkt));  // ICMPv6 sums are the kernel's
    const auto now = Clock::now();
    if (::sendto(sock.get(), pkt, sizeof pkt, 0, reinterpret_cast<const sockaddr*>(&addr_),
                 addr_len_) < 0) {
      // A full send buffer drops this request: it counts as sent and lost.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) {
        return Fail(Errno("sendto", errno));
      }
    }
    waiting[seq] = now;
    ++seq;
    ++sent;
    return Ok();
  };

  auto read_replies = [&] {
    uint8_t buf[1500];
    for (;;) {
      ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
      if (n < 0) return;
      const auto now = Clock::now();
      const uint8_t* icmp = buf;
      size_t len = static_cast<size_t>(n);
      if (!v6 && privileged_) {
        // Raw IPv4 sockets hand over the IP header too.
        if (len < 20) continue;
        size_t ihl = (buf[0] & 0x0f) * 4u;
        if (len < ihl) continue;
        icmp += ihl;
        len -= ihl;
      }
      if (len < kHeader + kTracker) continue;
      if (icmp[0] != (v6 ? ICMP6_ECHO_REPLY : ICMP_ECHOREPLY) || icmp[1] != 0) continue;
      // Datagram sockets see only their own replies, with an identifier the
      // kernel chose; raw sockets see every reply of the host.
      if (privileged_ && Get16(icmp + 4) != ident) continue;
      if (std::memcmp(icmp + kHeader, tracker, kTracker) != 0) continue;
      auto it = waiting.find(Get16(icmp + 6));
      if (it == waiting.end()) continue;  // a duplicate
      rtts.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
      waiting.erase(it);
    }
  };

  Outcome out;
  for (;;) {
    const auto now = Clock::now();
    if (ctx.Done()) {
      out.context_ended = true;
      break;
    }
    if (now >= deadline || static_cast<int>(rtts.size()) >= count_) break;
    if (sent < count_ && now >= next_send) {
      if (auto st = send_one(); !st) return Fail(st.error());
      next_send += std::chrono::seconds(1);
      continue;
    }
    auto until = deadline;
    if (sent < count_ && next_send < until) until = next_send;
    pollfd pfd{sock.get(), POLLIN, 0};
    switch (net::WaitFds(cancel, std::span<pollfd>(&pfd, 1), until)) {
      case net::WaitResult::kReady:
        read_replies();
        break;
      case net::WaitResult::kTimedOut:
        break;
      case net::WaitResult::kCanceled:
        out.context_ended = true;
        break;
    }
    if (out.context_ended) break;
  }

  auto& s = out.stats;
  s.sent = sent;
  s.received = static_cast<int>(rtts.size());
  s.loss_percent = sent > 0 ? double(sent - s.received) / sent * 100.0 : 0;
  if (!rtts.empty()) {
    double sum = 0;
    for (double r : rtts) sum += r;
    s.avg_ms = sum / rtts.size();
    double sq = 0;
    for (double r : rtts) sq += (r - s.avg_ms) * (r - s.avg_ms);
    s.stddev_ms = std::sqrt(sq / rtts.size());
  }
  return out;
}

}  // namespace bc::plugins::ping
