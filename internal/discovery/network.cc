#include "discovery/network.h"

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/quote.h"

namespace bc::discovery {

namespace {

// One decimal field of 1 to 3 digits without a leading zero, at most `max`.
bool ParseDecimal(std::string_view s, unsigned max, unsigned& out) {
  if (s.empty() || s.size() > 3) return false;
  if (s.size() > 1 && s[0] == '0') return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > max) return false;
  out = v;
  return true;
}

bool ParseIPv4(std::string_view s, uint32_t& out) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    size_t dot = s.find('.');
    std::string_view part = i < 3 ? s.substr(0, dot) : s;
    if (i < 3 && dot == std::string_view::npos) return false;
    unsigned octet = 0;
    if (!ParseDecimal(part, 255, octet)) return false;
    v = (v << 8) | octet;
    if (i < 3) s.remove_prefix(dot + 1);
  }
  out = v;
  return true;
}

struct LocalBlock {
  uint32_t network;
  int prefix;
  const char* kind;
};

constexpr LocalBlock kLocalBlocks[] = {
    {0x00000000u, 8, "this-network"},
    {0x7f000000u, 8, "loopback"},
    {0xa9fe0000u, 16, "link-local"},
    {0xe0000000u, 4, "multicast"},
    {0xffffffffu, 32, "limited-broadcast"},
};

uint32_t Mask(int prefix) { return prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix); }

}  // namespace

const Error& ErrIPv6() {
  static const Error& e = *new Error(Error::New("IPv6 ranges are not supported — scan an IPv4 CIDR"));
  return e;
}

const Error& ErrTooLarge() {
  static const Error& e = *new Error(Errorf(
      "network too large — use a /{} or smaller (at most 65,536 addresses)", kMinPrefix));
  return e;
}

const Error& ErrLocalRange() {
  static const Error& e = *new Error(Error::New("range not allowed"));
  return e;
}

StatusOr<Range> ValidateNetwork(std::string_view network, LocalRanges local) {
  auto invalid = [&] { return Fail(Errorf("invalid CIDR {}", Quote(network))); };
  size_t slash = network.find('/');
  if (slash == std::string_view::npos) return invalid();
  std::string_view addr = network.substr(0, slash);
  std::string_view bits = network.substr(slash + 1);
  if (addr.find(':') != std::string_view::npos) {
    // An IPv6 range (IPv4-mapped ones included) parses but is not scanned.
    unsigned prefix = 0;
    in6_addr a6{};
    std::string text(addr);
    if (!ParseDecimal(bits, 128, prefix) || ::inet_pton(AF_INET6, text.c_str(), &a6) != 1) {
      return invalid();
    }
    return Fail(ErrIPv6());
  }
  uint32_t ip = 0;
  unsigned prefix = 0;
  if (!ParseIPv4(addr, ip) || !ParseDecimal(bits, 32, prefix)) return invalid();
  if (static_cast<int>(prefix) < kMinPrefix) return Fail(ErrTooLarge());
  Range r;
  r.prefix = static_cast<int>(prefix);
  r.network = ip & Mask(r.prefix);
  if (local == LocalRanges::kRefuse) {
    for (const auto& b : kLocalBlocks) {
      // A range that shares an address with a block is refused: it lies
      // inside the block, or (the one-address limited-broadcast block)
      // holds it.
      const uint32_t common = Mask(std::min(r.prefix, b.prefix));
      if ((r.network & common) == (b.network & common)) {
        return Fail(Wrapf(ErrLocalRange(),
                          "{}/{} is a {} range — this-network, loopback, link-local, "
                          "multicast and limited-broadcast ranges are scanned only when {} is \"true\"",
                          FormatIPv4(r.network), r.prefix, b.kind, kAllowLocalEnv));
      }
    }
  }
  return r;
}

void IncrementIP(std::array<uint8_t, 4>& ip) {
  for (int i = 3; i >= 0; --i) {
    if (++ip[static_cast<size_t>(i)] != 0) return;
  }
}

std::string FormatIPv4(uint32_t ip) {
  return fmt::format("{}.{}.{}.{}", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff);
}

std::vector<std::string> EnumerateIPs(const Range& range) {
  const uint32_t mask = Mask(range.prefix);
  std::array<uint8_t, 4> cur = {static_cast<uint8_t>(range.network >> 24),
                                static_cast<uint8_t>(range.network >> 16),
                                static_cast<uint8_t>(range.network >> 8),
                                static_cast<uint8_t>(range.network)};
  auto value = [&] {
    return (uint32_t{cur[0]} << 24) | (uint32_t{cur[1]} << 16) | (uint32_t{cur[2]} << 8) | cur[3];
  };
  std::vector<std::string> out;
  out.reserve(range.size());
  // Stops when the address leaves the range, or wraps past 255.255.255.255.
  for (uint32_t n = 0; n < range.size() && (value() & mask) == range.network; ++n) {
    out.push_back(FormatIPv4(value()));
    IncrementIP(cur);
  }
  if (out.size() > 2) {
    out.erase(out.begin());
    out.pop_back();
  }
  return out;
}

}  // namespace bc::discovery
