#include "http/client_address.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/quote.h"
#include "base/strings.h"

namespace bc::http {

namespace {

// A prefix length of 1 to 3 digits without a leading zero, at most `max`.
std::optional<int> ParsePrefix(std::string_view s, int max) {
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

// The first `prefix` bits of `a` and `b` are equal.
bool SamePrefix(const IPAddress& a, const IPAddress& b, int prefix) {
  const size_t whole = static_cast<size_t>(prefix / 8);
  if (std::memcmp(a.bytes.data(), b.bytes.data(), whole) != 0) return false;
  const int rest = prefix % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

}  // namespace

std::optional<IPAddress> IPAddress::Parse(std::string_view text) {
  if (text.empty() || text.size() > 45) return std::nullopt;
  const std::string s(text);
  IPAddress ip;
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip.bytes[10] = 0xff;
    ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes.data() + 12, &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(ip.bytes.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

bool IPAddress::IsV4() const {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(bytes.data(), kMapped, 12) == 0;
}

std::string IPAddress::Text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (IsV4()) {
    ::inet_ntop(AF_INET, bytes.data() + 12, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  }
  return buf;
}

StatusOr<TrustedProxies> TrustedProxies::Parse(std::string_view setting) {
  TrustedProxies out;
  for (const std::string& entry : SplitCommaList(setting)) {
    const std::string_view e = entry;
    const size_t slash = e.find('/');
    const std::string_view addr = e.substr(0, slash);
    // An IPv4 range's prefix counts over the 32 bits of its dotted form.
    const bool dotted = addr.find(':') == std::string_view::npos;
    auto ip = IPAddress::Parse(addr);
    std::optional<int> prefix = 128;
    if (slash != std::string_view::npos) {
      prefix = ParsePrefix(e.substr(slash + 1), dotted ? 32 : 128);
      if (prefix && dotted) *prefix += 96;
    }
    if (!ip || !prefix) {
      return Fail(Errorf("invalid entry {} (want an IP address or a CIDR range)", Quote(entry)));
    }
    out.ranges_.push_back(Range{*ip, *prefix});
  }
  return out;
}

bool TrustedProxies::Contains(const IPAddress& ip) const {
  for (const auto& r : ranges_) {
    if (SamePrefix(ip, r.network, r.prefix)) return true;
  }
  return false;
}

bool TrustedProxies::Contains(std::string_view ip) const {
  auto parsed = IPAddress::Parse(ip);
  return parsed && Contains(*parsed);
}

std::string ClientAddress(const TrustedProxies& trusted, std::string_view peer,
                          const std::vector<std::string_view>& forwarded_for,
                          const std::vector<std::string_view>& real_ip) {
  if (trusted.empty() || !trusted.Contains(peer)) return std::string(peer);
  // The entries of all lines in order, walked from the right.
  std::vector<std::string_view> chain;
  for (std::string_view line : forwarded_for) {
    for (;;) {
      const size_t comma = line.find(',');
      chain.push_back(TrimSpace(line.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto ip = IPAddress::Parse(*it);
    if (!ip) return std::string(peer);
    if (!trusted.Contains(*ip)) return ip->Text();
  }
  if (real_ip.size() == 1) {
    if (auto ip = IPAddress::Parse(TrimSpace(real_ip[0]))) return ip->Text();
  }
  return std::string(peer);
}

}  // namespace bc::http
