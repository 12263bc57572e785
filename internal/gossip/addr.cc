#include "gossip/addr.h"

#include <charconv>

namespace bc::gossip {

namespace {

Error AddrError(std::string_view addr, std::string_view reason) {
  return Errorf("address {}: {}", addr, reason);
}

}  // namespace

StatusOr<HostPort> SplitHostPort(std::string_view addr) {
  std::string_view host;
  std::string_view port;
  if (!addr.empty() && addr.front() == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos) return Fail(AddrError(addr, "missing ']' in address"));
    if (end + 1 == addr.size()) return Fail(AddrError(addr, "missing port in address"));
    if (addr[end + 1] != ':') return Fail(AddrError(addr, "unexpected character after ']'"));
    host = addr.substr(1, end - 1);
    port = addr.substr(end + 2);
    if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos)
      return Fail(AddrError(addr, "unexpected '[' or ']' in address"));
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return Fail(AddrError(addr, "missing port in address"));
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (host.find(':') != std::string_view::npos)
      return Fail(AddrError(addr, "too many colons in address"));
    if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos)
      return Fail(AddrError(addr, "unexpected '[' or ']' in address"));
  }
  HostPort hp;
  hp.host = std::string(host);
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535)
      return Fail(AddrError(addr, "invalid port"));
    hp.port = static_cast<uint16_t>(value);
  }
  return hp;
}

std::optional<boost::asio::ip::address> NumericHost(const std::string& host) {
  if (host.empty()) return std::nullopt;
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return a;
}

}  // namespace bc::gossip
