// The client address of a request: the connection's peer, or, when the peer
// is a reverse proxy that the deployment trusts, the address that the
// forwarding headers name.
//
// The trusted set comes from one setting (the control server's
// BRINDLECOT_TRUSTED_PROXIES): comma-separated IPv4 and IPv6 addresses and
// CIDR ranges, empty by default, so that by default no forwarding header
// counts. The HTTP server works the address out once per request
// (Request::ClientIP); the login limiter, the captcha check, the password
// reset limiter and the audit log all use that one value.
//
// Thread-safety: values; a TrustedProxies is only read after start-up.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace bc::http {

// An IPv4 or IPv6 address. IPv4 addresses are kept in their IPv4-mapped
// IPv6 form (::ffff:a.b.c.d), so an IPv4-mapped peer matches IPv4 ranges.
struct IPAddress {
  std::array<uint8_t, 16> bytes{};

  // A literal address exactly (no blanks, brackets, port or zone); nullopt
  // for anything else.
  static std::optional<IPAddress> Parse(std::string_view text);
  bool IsV4() const;
  // The canonical text; an IPv4 (or IPv4-mapped) address as a dotted quad.
  std::string Text() const;
};

class TrustedProxies {
 public:
  // Reads the setting: entries separated by commas, blanks around them
  // ignored, empty entries skipped; each an address or a CIDR range of
  // either family (host bits of a range are ignored: 10.1.2.3/8 is
  // 10.0.0.0/8). An empty text trusts nobody. Error: `invalid entry "<entry>"
  // (want an IP address or a CIDR range)` for the first entry that is
  // neither.
  static StatusOr<TrustedProxies> Parse(std::string_view setting);

  bool empty() const { return ranges_.empty(); }
  bool Contains(const IPAddress& ip) const;
  // False for a text that is no address.
  bool Contains(std::string_view ip) const;

 private:
  struct Range {
    IPAddress network;
    int prefix = 128;  // over the 128 bits of the IPv6 form
  };
  std::vector<Range> ranges_;
};

// The client address of a request that arrived from `peer` (the connection's
// peer address as text) carrying the "X-Forwarded-For" header lines
// `forwarded_for`, in the order received, and the "X-Real-IP" header lines
// `real_ip`.
//
// - A peer that is not trusted: the peer; both headers are ignored.
// - A trusted peer: the lines of "X-Forwarded-For" are read as one comma
//   list; from its right end (the entry the peer added) leftwards, the first
//   address that is not itself trusted is the client. The left part of the
//   list is written by whoever sent the request first and proves nothing.
// - An entry that is no IP address (a name, "unknown", an address with a
//   port) ends the trustworthy part of the list: when nothing untrusted was
//   found to its right, the answer is the peer, and neither what lies left
//   of it nor "X-Real-IP" is read.
// - When the whole list is trusted (or there is none): the one "X-Real-IP"
//   value when it is an address, else the peer.
// Addresses are given in canonical form.
std::string ClientAddress(const TrustedProxies& trusted, std::string_view peer,
                          const std::vector<std::string_view>& forwarded_for,
                          const std::vector<std::string_view>& real_ip);

}  // namespace bc::http
