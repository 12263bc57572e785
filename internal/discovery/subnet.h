// Subnet suggestion: the range of the network to which the control server's
// own host is attached, so that the dashboard can pre-fill its scan form.
//
// Reads the routing choice and the interface list of the calling thread's
// network namespace; no state; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace bc::discovery {

// A default route-probe address: an IPv4 address of a host outside the local
// networks (a public resolver). No datagram is ever sent to it.
inline constexpr const char* kDefaultRouteProbe = "8.8.8.8";

struct SuggestedSubnet {
  std::string cidr;       // network address and prefix length, "192.168.1.0/24"
  std::string interface;  // the system's name of the interface
  std::string ip;         // the server's own address on it
  bool guess = true;
};

// {"cidr", "interface", "ip", "guess"} in this order.
std::string SuggestedSubnetJson(const SuggestedSubnet& s);

// Learns the outgoing IPv4 address towards `route_probe` (a UDP socket that
// is connected, never written to), then takes the first interface, in index
// order, that is up, is no loopback and carries that address. Failures:
// "suggest-subnet: probe route: %w", "suggest-subnet: list interfaces: %w",
// "suggest-subnet: no interface owns %s".
StatusOr<SuggestedSubnet> SuggestSubnet(std::string_view route_probe);

}  // namespace bc::discovery
