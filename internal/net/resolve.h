// Name resolution for the check plugins over c-ares, driven by the run's own
// poll loop so that a lookup ends with the check's context or its own limit.
//
// Thread-safety: a Resolver belongs to one run; queries of one Resolver run
// on the calling thread only.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/netio.h"

typedef struct ares_channeldata* ares_channel;

namespace bc::net {

// One IP address.
struct IPAddr {
  int family = AF_INET;  // AF_INET or AF_INET6
  unsigned char bytes[16] = {};

  static bool Parse(std::string_view text, IPAddr& out);  // literal v4 or v6
  // True for IPv4 and IPv4-mapped IPv6 addresses.
  bool IsV4() const;
  // Dotted form for IPv4 (also for IPv4-mapped), RFC 5952 form otherwise.
  std::string Text() const;
  // Socket address with `port`; returns its length.
  socklen_t ToSockaddr(int port, sockaddr_storage& out) const;
};

// The identity of a lookup that found no such name ("no such host"). The
// text of an error carrying it may be the resolver's own.
const Error& ErrNoSuchHost();

class Resolver {
 public:
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The system's resolver: /etc/resolv.conf and the hosts file.
  static StatusOr<std::unique_ptr<Resolver>> System();
  // A stub resolver that sends every query over UDP to one server and reads
  // no hosts file. `server` is "ip:port" or "[v6]:port"; a host name there is
  // resolved first through the system's resolver, under the same limits.
  static StatusOr<std::unique_ptr<Resolver>> Server(const CancelFd& cancel,
                                                    std::string_view server, Deadline until);

  ares_channel channel() const { return channel_; }
  // " on 127.0.0.1:5353" for a named server, "" for the system's resolver;
  // placed in error texts after the name looked up.
  const std::string& where() const { return where_; }

  // Drives the channel's queries until none is pending, the context ends or
  // `until` passes; in the last two cases the pending queries are cancelled
  // (their callbacks run with ARES_ECANCELLED) before it returns.
  WaitResult Run(const CancelFd& cancel, Deadline until);

  // All addresses of `host`, IPv4 and IPv6, in the resolver's order. A
  // literal address is returned as it is. Errors read "lookup <host>: ..."
  // (the resolver's text); a name that does not exist carries ErrNoSuchHost.
  StatusOr<std::vector<IPAddr>> LookupIP(const CancelFd& cancel, std::string_view host,
                                         Deadline until);

  // The text of a lookup that ended by the run's limits: the context's error
  // or ErrIOTimeout, as "lookup <name><where>: <cause>".
  Error LimitError(const CancelFd& cancel, WaitResult w, std::string_view name) const;

 private:
  Resolver() = default;
  ares_channel channel_ = nullptr;
  std::string where_;
};

// Resolves `host` to socket addresses carrying `port`. Numeric literals
// (IPv6 with or without a zone) need no lookup; names are looked up through
// the system's resolver under the run's limits. Errors read "lookup <host>:
// no such host" for a name without addresses, "missing address" for an
// empty host, and "lookup <host>: <cause>" otherwise.
StatusOr<std::vector<Address>> Resolve(const CancelFd& cancel, const std::string& host,
                                       uint16_t port, Deadline until);

}  // namespace bc::net
