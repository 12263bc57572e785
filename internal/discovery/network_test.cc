#include "discovery/network.h"

#include <gtest/gtest.h>

namespace bc::discovery {
namespace {

TEST(ValidateNetworkTest, Refusals) {
  struct Case {
    const char* network;
    std::string want;  // error text
  };
  const std::string ipv6 = "IPv6 ranges are not supported — scan an IPv4 CIDR";
  const std::string large = "network too large — use a /16 or smaller (at most 65,536 addresses)";
  auto local = [](const std::string& range, const std::string& kind) {
    return range + " is a " + kind +
           " range — this-network, loopback, link-local, multicast and limited-broadcast ranges "
           "are scanned only when BRINDLECOT_DISCOVERY_ALLOW_LOCAL is \"true\"";
  };
  const Case cases[] = {
      {"10.0.0.0", R"(invalid CIDR "10.0.0.0")"},
      {"", R"(invalid CIDR "")"},
      {"10.0.0.0/33", R"(invalid CIDR "10.0.0.0/33")"},
      {"10.0.0/24", R"(invalid CIDR "10.0.0/24")"},
      {"256.0.0.0/24", R"(invalid CIDR "256.0.0.0/24")"},
      {"010.0.0.0/24", R"(invalid CIDR "010.0.0.0/24")"},
      {"10.0.0.0/-1", R"(invalid CIDR "10.0.0.0/-1")"},
      {"10.0.0.0/24 ", R"(invalid CIDR "10.0.0.0/24 ")"},
      {"zz::/120", R"(invalid CIDR "zz::/120")"},
      {"fd00::/120", ipv6},
      {"::ffff:10.0.0.0/120", ipv6},
      {"10.0.0.0/15", large},
      {"0.0.0.0/0", large},
      {"127.0.0.0/24", local("127.0.0.0/24", "loopback")},
      {"169.254.10.0/24", local("169.254.10.0/24", "link-local")},
      {"239.1.2.3/32", local("239.1.2.3/32", "multicast")},
      // 0.0.0.0 reaches the local host like loopback does.
      {"0.0.0.0/32", local("0.0.0.0/32", "this-network")},
      {"0.0.0.0/16", local("0.0.0.0/16", "this-network")},
      {"0.255.255.255/32", local("0.255.255.255/32", "this-network")},
      // Limited broadcast, alone or inside a larger range.
      {"255.255.255.255/32", local("255.255.255.255/32", "limited-broadcast")},
      {"255.255.255.254/31", local("255.255.255.254/31", "limited-broadcast")},
      {"255.255.255.0/24", local("255.255.255.0/24", "limited-broadcast")},
      {"255.255.1.2/16", local("255.255.0.0/16", "limited-broadcast")},
  };
  for (const auto& c : cases) {
    auto r = ValidateNetwork(c.network, LocalRanges::kRefuse);
    ASSERT_FALSE(r) << c.network;
    EXPECT_EQ(r.error().Message(), c.want) << c.network;
  }
  EXPECT_TRUE(ValidateNetwork("fd00::/120", LocalRanges::kRefuse).error().Is(ErrIPv6()));
  EXPECT_TRUE(ValidateNetwork("10.0.0.0/8", LocalRanges::kRefuse).error().Is(ErrTooLarge()));
  EXPECT_TRUE(ValidateNetwork("127.0.0.1/32", LocalRanges::kRefuse).error().Is(ErrLocalRange()));
}

TEST(ValidateNetworkTest, LocalRangesWhenAllowed) {
  for (const char* n : {"0.0.0.0/32", "0.0.0.0/16", "127.0.0.1/32", "169.254.0.0/16",
                        "224.0.0.0/24", "255.255.255.255/32", "255.255.0.0/16"}) {
    EXPECT_TRUE(ValidateNetwork(n, LocalRanges::kAllow)) << n;
  }
  // The blocks' neighbours are ordinary ranges.
  for (const char* n : {"1.0.0.0/16", "126.255.0.0/16", "128.0.0.0/16", "169.253.0.0/16",
                        "223.255.255.0/24", "240.0.0.0/24", "255.254.255.255/32",
                        "255.255.255.252/31", "255.254.0.0/16"}) {
    EXPECT_TRUE(ValidateNetwork(n, LocalRanges::kRefuse)) << n;
  }
}

TEST(EnumerateIPsTest, HostAddressesOfRanges) {
  struct Case {
    const char* network;
    size_t count;
    const char* first;
    const char* last;
  };
  const Case cases[] = {
      {"192.0.2.7/32", 1, "192.0.2.7", "192.0.2.7"},
      {"192.0.2.6/31", 2, "192.0.2.6", "192.0.2.7"},
      {"192.0.2.4/30", 2, "192.0.2.5", "192.0.2.6"},
      {"10.1.2.3/24", 254, "10.1.2.1", "10.1.2.254"},  // host bits allowed
      {"10.0.0.0/16", 65534, "10.0.0.1", "10.0.255.254"},
      {"255.255.255.252/30", 2, "255.255.255.253", "255.255.255.254"},
      {"255.255.0.0/16", 65534, "255.255.0.1", "255.255.255.254"},
  };
  for (const auto& c : cases) {
    // The ranges at the top hold the limited-broadcast address: allowed here.
    auto r = ValidateNetwork(c.network, LocalRanges::kAllow);
    ASSERT_TRUE(r) << c.network << ": " << r.error().Message();
    auto ips = EnumerateIPs(*r);
    ASSERT_EQ(ips.size(), c.count) << c.network;
    EXPECT_EQ(ips.front(), c.first) << c.network;
    EXPECT_EQ(ips.back(), c.last) << c.network;
  }
  auto r = ValidateNetwork("10.0.0.0/16", LocalRanges::kRefuse);
  auto ips = EnumerateIPs(*r);
  EXPECT_EQ(ips[254], "10.0.0.255");  // carries into the third byte
  EXPECT_EQ(ips[255], "10.0.1.0");
}

TEST(IncrementIPTest, CarriesTowardsTheFirstByte) {
  std::array<uint8_t, 4> ip = {10, 0, 255, 255};
  IncrementIP(ip);
  EXPECT_EQ(ip, (std::array<uint8_t, 4>{10, 1, 0, 0}));
  ip = {255, 255, 255, 255};
  IncrementIP(ip);
  EXPECT_EQ(ip, (std::array<uint8_t, 4>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace bc::discovery
