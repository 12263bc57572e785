#include "discovery/subnet.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "discovery/network.h"
#include "net/netio.h"

namespace bc::discovery {

namespace {

StatusOr<uint32_t> OutgoingAddress(std::string_view route_probe) {
  const std::string target = fmt::format("{}:80", route_probe);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  std::string host(route_probe);
  if (::inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) {
    return Fail(Errorf("dial udp {}: not an IPv4 address", target));
  }
  net::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fail(Errorf("dial udp {}: socket: {}", target, net::ErrnoText(errno)));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    return Fail(Errorf("dial udp {}: connect: {}", target, net::ErrnoText(errno)));
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return Fail(Errorf("dial udp {}: getsockname: {}", target, net::ErrnoText(errno)));
  }
  return ntohl(local.sin_addr.s_addr);
}

}  // namespace

std::string SuggestedSubnetJson(const SuggestedSubnet& s) {
  JsonWriter w;
  w.BeginObject();
  w.Str("cidr", s.cidr).Str("interface", s.interface).Str("ip", s.ip);
  w.Key("guess").Bool(s.guess);
  w.EndObject();
  return w.Take();
}

StatusOr<SuggestedSubnet> SuggestSubnet(std::string_view route_probe) {
  auto own = OutgoingAddress(route_probe);
  if (!own) return Fail(Error::Wrap("suggest-subnet: probe route", own.error()));

  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return Fail(Error::Wrap("suggest-subnet: list interfaces",
                            Errorf("route ip+net: {}", net::ErrnoText(errno))));
  }
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);

  struct Candidate {
    unsigned index;
    const ifaddrs* ifa;
  };
  std::vector<Candidate> candidates;
  for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET || !ifa->ifa_netmask) continue;
    if (!(ifa->ifa_flags & IFF_UP) || (ifa->ifa_flags & IFF_LOOPBACK)) continue;
    candidates.push_back({::if_nametoindex(ifa->ifa_name), ifa});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.index < b.index; });
  for (const auto& c : candidates) {
    auto addr = ntohl(reinterpret_cast<const sockaddr_in*>(c.ifa->ifa_addr)->sin_addr.s_addr);
    if (addr != *own) continue;
    auto mask = ntohl(reinterpret_cast<const sockaddr_in*>(c.ifa->ifa_netmask)->sin_addr.s_addr);
    SuggestedSubnet s;
    s.cidr = fmt::format("{}/{}", FormatIPv4(addr & mask), std::popcount(mask));
    s.interface = c.ifa->ifa_name;
    s.ip = FormatIPv4(addr);
    return s;
  }
  return Fail(Errorf("suggest-subnet: no interface owns {}", FormatIPv4(*own)));
}

}  // namespace bc::discovery
