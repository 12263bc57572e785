// IPv4 ranges of a scan: validation of a CIDR text and the list of host
// addresses it covers.
//
// Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace bc::discovery {

// "IPv6 ranges are not supported — scan an IPv4 CIDR".
const Error& ErrIPv6();
// "network too large — use a /16 or smaller (at most 65,536 addresses)".
const Error& ErrTooLarge();
// The identity of a refused this-network, loopback, link-local, multicast or
// limited-broadcast range; the text of an error carrying it names the range, its kind and the
// setting that allows it.
const Error& ErrLocalRange();

// The smallest prefix length accepted (/16, 65,536 addresses).
inline constexpr int kMinPrefix = 16;

// Whether ranges inside 0.0.0.0/8 (this network, which reaches the local
// host), 127.0.0.0/8 (loopback), 169.254.0.0/16 (link-local) and 224.0.0.0/4
// (multicast), and ranges that hold 255.255.255.255 (limited broadcast), may
// be scanned.
enum class LocalRanges { kRefuse, kAllow };

// The setting that allows them ("true" in any letter case; see settings.h).
inline constexpr const char* kAllowLocalEnv = "BRINDLECOT_DISCOVERY_ALLOW_LOCAL";

// A parsed IPv4 range: the network address (host bits cleared) and the
// prefix length.
struct Range {
  uint32_t network = 0;  // host order
  int prefix = 32;
  uint32_t size() const { return prefix == 0 ? 0 : uint32_t{1} << (32 - prefix); }
};

// Checks a CIDR text, in this order: it must parse ("invalid CIDR %q"), be
// IPv4 (ErrIPv6), have a prefix of /16 or longer (ErrTooLarge), and, unless
// allowed, lie outside the this-network, loopback, link-local and multicast
// blocks and not hold the limited-broadcast address (ErrLocalRange). Host bits in the address are allowed: 10.1.2.3/24 is
// 10.1.2.0/24.
StatusOr<Range> ValidateNetwork(std::string_view network, LocalRanges local);

// The host addresses of a range in ascending dotted-quad form: every address
// of the range, without the network and broadcast addresses when there are
// more than two (/32 gives one address, /31 and /30 two, /24 254).
std::vector<std::string> EnumerateIPs(const Range& range);

// Adds one to an address, carrying from the last byte towards the first.
void IncrementIP(std::array<uint8_t, 4>& ip);

// Dotted-quad text of a host-order address.
std::string FormatIPv4(uint32_t ip);

}  // namespace bc::discovery
