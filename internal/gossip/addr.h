// UDP address texts of the gossip layer: "host:port", "[v6]:port" or ":port".
//
// A text without a host means "every interface" when listening and "this
// machine" when sending. Host names are resolved by the caller (see
// gossip.cc); these helpers only split texts and read numeric addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "base/error.h"

namespace bc::gossip {

struct HostPort {
  std::string host;  // without brackets; empty when the text has none
  uint16_t port = 0;
};

// Splits an address text. Fails on a missing port, too many colons, a
// malformed bracket or a port that is not a number from 0 to 65535. The
// error reads "address <text>: <reason>".
StatusOr<HostPort> SplitHostPort(std::string_view addr);

// The host as a numeric IP address, or nullopt for a name (or empty).
std::optional<boost::asio::ip::address> NumericHost(const std::string& host);

}  // namespace bc::gossip
