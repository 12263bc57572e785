#include "base/zone.h"

#include <gtest/gtest.h>

#include "base/timefmt.h"

namespace bc {
namespace {

int64_t At(const char* rfc3339) { return ParseRFC3339(rfc3339)->unix_sec; }

// Offsets from the installed database, including dates past the last
// transition of the file, which follow its closing rule.
TEST(Zone, OffsetsOfNamedZones) {
  struct Case {
    const char* zone;
    const char* at;
    int32_t want;
  } cases[] = {
      {"UTC", "2024-07-01T12:00:00Z", 0},
      {"Europe/Berlin", "2024-01-15T12:00:00Z", 3600},
      {"Europe/Berlin", "2024-07-15T12:00:00Z", 7200},
      {"Europe/Berlin", "2024-03-31T00:59:59Z", 3600},  // the hour before the change
      {"Europe/Berlin", "2024-03-31T01:00:00Z", 7200},
      {"Europe/Berlin", "2060-07-15T12:00:00Z", 7200},  // rule beyond the file's table
      {"Europe/Berlin", "2060-12-15T12:00:00Z", 3600},
      {"America/New_York", "2024-07-04T12:00:00Z", -4 * 3600},
      {"America/New_York", "2024-12-25T12:00:00Z", -5 * 3600},
      {"Australia/Sydney", "2024-01-15T12:00:00Z", 11 * 3600},  // southern summer
      {"Australia/Sydney", "2070-01-15T12:00:00Z", 11 * 3600},
      {"Australia/Sydney", "2070-07-15T12:00:00Z", 10 * 3600},
      {"Asia/Kolkata", "2024-07-01T00:00:00Z", 5 * 3600 + 1800},
  };
  for (const auto& c : cases) {
    auto z = LoadZone(c.zone);
    ASSERT_TRUE(z) << c.zone << ": " << z.error().Message();
    EXPECT_EQ((*z)->OffsetAt(At(c.at)), c.want) << c.zone << " at " << c.at;
  }
}

TEST(Zone, RefusesNamesOutsideTheDatabase) {
  for (const char* bad : {"Mars/Olympus", "../../etc/passwd", "/etc/localtime", "Europe/../UTC",
                          "Europe", "Europe/Berlin\n", "zone.tab/x"}) {
    auto z = LoadZone(bad);
    EXPECT_FALSE(z) << bad;
  }
  EXPECT_EQ(LoadZone("Nowhere/City").error().Message(), "unknown time zone \"Nowhere/City\"");
}

TEST(Zone, PosixRules) {
  struct Case {
    const char* rule;
    const char* at;
    int32_t want;
  } cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2031-10-26T00:59:59Z", 7200},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2031-10-26T01:00:00Z", 3600},
      {"EST5EDT", "2031-07-01T00:00:00Z", -4 * 3600},  // United States rule by default
      {"<+0330>-3:30", "2031-07-01T00:00:00Z", 3 * 3600 + 1800},
      {"IST-1GMT0,M10.5.0,M3.5.0/1", "2031-01-10T12:00:00Z", 0},  // Dublin's negative saving
      {"IST-1GMT0,M10.5.0,M3.5.0/1", "2031-07-10T12:00:00Z", 3600},
      {"<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", "2031-07-10T12:00:00Z", -2 * 3600},
  };
  for (const auto& c : cases) {
    auto z = Zone::FromPosixRule("test", c.rule);
    ASSERT_TRUE(z) << c.rule;
    EXPECT_EQ((*z)->OffsetAt(At(c.at)), c.want) << c.rule << " at " << c.at;
  }
  EXPECT_FALSE(Zone::FromPosixRule("test", "CET-1CEST,M13.5.0,M10.5.0"));
  EXPECT_FALSE(Zone::FromPosixRule("test", "X1"));
}

}  // namespace
}  // namespace bc
