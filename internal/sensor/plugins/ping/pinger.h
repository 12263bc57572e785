// Pinger: ICMP echo over IPv4 or IPv6, with raw sockets (privileged) or
// ICMP datagram sockets (unprivileged; Linux allows them for the groups in
// net.ipv4.ping_group_range).
//
// A run sends the first request at once and the others one second apart,
// each with a 24-byte payload and a hop limit of 64, and ends when every
// request has been answered, when its time limit has passed, or when its
// context ends. The name look-up, the non-blocking socket and every wait go
// through the plugins' shared socket helpers, which the context's end
// interrupts, so a run never outlives its context.
//
// Thread-safety: a Pinger belongs to one run.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace bc::plugins::ping {

using Clock = std::chrono::steady_clock;

struct Statistics {
  int sent = 0;
  int received = 0;         // replies to this run's requests, duplicates not counted
  double loss_percent = 0;  // (sent - received) / sent * 100, 0 when nothing was sent
  double avg_ms = 0;        // mean round-trip time of the replies
  double stddev_ms = 0;     // population standard deviation of the round-trip times
};

class Pinger {
 public:
  // Resolves `target` (a host name or an IPv4 or IPv6 address; IPv4 is
  // preferred for names that have both) through the system's resolver,
  // ending early when `ctx` ends.
  static StatusOr<Pinger> New(const Context& ctx, const std::string& target);

  void SetCount(int n) { count_ = n; }
  void SetTimeout(std::chrono::milliseconds d) { limit_ = d; }
  void SetPrivileged(bool p) { privileged_ = p; }
  bool ipv6() const { return addr_.ss_family == AF_INET6; }

  struct Outcome {
    Statistics stats;
    bool context_ended = false;  // the run stopped because `ctx` ended
  };
  // Runs the echo exchange; an error means the run could not be carried out
  // (the socket could not be opened or a request could not be sent).
  StatusOr<Outcome> Run(const Context& ctx);

 private:
  Pinger() = default;
  sockaddr_storage addr_{};
  socklen_t addr_len_ = 0;
  int count_ = 4;
  std::chrono::milliseconds limit_{3000};
  bool privileged_ = true;
};

}  // namespace bc::plugins::ping
