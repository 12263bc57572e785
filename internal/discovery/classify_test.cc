#include "discovery/classify.h"

#include <gtest/gtest.h>

namespace bc::discovery {
namespace {

TEST(FingerprintDeviceTest, Table) {
  struct Case {
    const char* oid;
    const char* descr;
    const char* want;
  };
  const Case cases[] = {
      {"", "", "unknown"},
      // Enterprise prefixes, with and without the leading dot.
      {".1.3.6.1.4.1.9.1.516", "", "router"},
      {"1.3.6.1.4.1.9.1.516", "", "router"},
      {"1.3.6.1.4.1.90.1", "", "unknown"},  // enterprise 90 is not 9
      {"1.3.6.1.4.1.9", "", "unknown"},     // the enterprise itself, no dot after it
      {"1.3.6.1.4.1.9.1.1", "Cisco ASA 5506", "firewall"},
      {"1.3.6.1.4.1.11.2.3.9.1", "HP ProCurve Firewall", "printer"},  // fixed result
      {"1.3.6.1.4.1.11.2.3.7.11.1", "HP ProCurve J9019A", "switch"},
      {"1.3.6.1.4.1.11.2.3.7.11.1", "Firewall module", "firewall"},
      {"1.3.6.1.4.1.11.2.3.7.11.1", "", "switch"},
      {"1.3.6.1.4.1.2636.1.1.1.2.21", "", "router"},
      {"1.3.6.1.4.1.2636.1.1.1.2.21", "Juniper EX4200 Ethernet Switch", "switch"},
      {"1.3.6.1.4.1.25461.2.3.1", "", "firewall"},
      {"1.3.6.1.4.1.12356.101.1.1", "", "firewall"},
      {"1.3.6.1.4.1.318.1.3.27", "", "ups"},
      {"1.3.6.1.4.1.534.1", "", "ups"},
      {"1.3.6.1.4.1.368.4", "", "camera"},
      {"1.3.6.1.4.1.39165.1.1", "", "camera"},
      {"1.3.6.1.4.1.253.8.62", "", "printer"},
      {"1.3.6.1.4.1.1602.4.7", "", "printer"},
      {"1.3.6.1.4.1.8072.3.2.10", "Linux gw 5.15 Router", "server"},  // fixed: no keywords
      {"1.3.6.1.4.1.311.1.1.3.1.2", "", "server"},
      {"1.3.6.1.4.1.6876.4.1", "", "server"},
      // Identifier letter case does not matter; description keywords are substrings.
      {"", "Cisco IOS Software, Catalyst L3 Switch", "router"},
      {"", "Nightly backups appliance", "ups"},
      {"", "Linux gw 5.15 router", "router"},
      {"", "FortiGate-60E", "firewall"},
      {"", "Hikvision DS-2CD2042", "camera"},
      {"", "HP LaserJet 400", "printer"},
      {"", "Debian GNU/Linux 12", "server"},
      {"", "Something else entirely", "unknown"},
      {"1.3.6.1.4.1.99999.1", "Aruba Instant On", "switch"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FingerprintDevice(c.oid, c.descr), c.want) << c.oid << " / " << c.descr;
  }
}

TEST(FingerprintDeviceTest, KeywordsStopAtFirstRowThatHits) {
  // "asa" (firewall row) occurs inside "Nasa"; the firewall row comes first.
  EXPECT_EQ(ClassifyByDescr("nasa switch", "unknown"), "firewall");
  EXPECT_EQ(ClassifyByDescr("", "router"), "router");
  EXPECT_TRUE(ContainsAny("abc", {"x", "b"}));
  EXPECT_FALSE(ContainsAny("abc", {}));
}

}  // namespace
}  // namespace bc::discovery
