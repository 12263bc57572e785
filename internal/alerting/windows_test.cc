#include "alerting/windows.h"

#include <gtest/gtest.h>

namespace bc::alerting {
namespace {

using namespace std::chrono;

system_clock::time_point At(const char* rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? t->ToSys() : system_clock::time_point{};
}

TEST(Windows, Zones) {
  EXPECT_NE(FindZone("Europe/Berlin"), nullptr);
  EXPECT_NE(FindZone("UTC"), nullptr);
  EXPECT_EQ(FindZone("Nowhere/Else"), nullptr);
  EXPECT_EQ(FindZone(""), nullptr);
  auto berlin = LocalFields(At("2024-07-01T10:15:00Z"), FindZone("Europe/Berlin"));
  EXPECT_EQ(berlin.hour, 12);
  EXPECT_EQ(berlin.minute, 15);
  EXPECT_EQ(berlin.wday, 1);  // a Monday
  auto utc = LocalFields(At("2024-07-01T10:15:00+02:00"), nullptr);
  EXPECT_EQ(utc.hour, 8);
}

TEST(Windows, CronMatching) {
  // 2024-07-01 is a Monday, 2024-07-07 a Sunday, 2024-08-01 a Thursday.
  auto fields = [](int mday, int wday, int hour, int minute) {
    return LocalMinute{minute, hour, mday, 7, wday};
  };
  struct Case {
    const char* expr;
    LocalMinute t;
    bool want;
  } cases[] = {
      {"0 9 1 * 1", fields(1, 1, 9, 0), true},    // the first, a Monday
      {"0 9 1 * 1", fields(8, 1, 9, 0), true},    // another Monday
      {"0 9 1 * 1", {0, 9, 1, 8, 4}, true},       // the first of August, a Thursday
      {"0 9 1 * 1", fields(2, 2, 9, 0), false},   // neither
      {"0 9 1 * 1", fields(8, 1, 9, 1), false},   // wrong minute
      {"0 0 * * 7", fields(7, 0, 0, 0), true},    // 7 is Sunday
      {"0 0 * * 0", fields(7, 0, 0, 0), true},
      {"0 0 * * 1-5", fields(7, 0, 0, 0), false},
      {"0 0 1 * *", fields(8, 1, 0, 0), false},   // only the day of month decides
      {"0 0 * * 1", fields(8, 1, 0, 0), true},    // only the day of week decides
      {"0 0 */2 * *", fields(3, 3, 0, 0), true},  // "*/2" restricts
      {"0 0 */2 * 1", fields(2, 2, 0, 0), false}, // neither day field holds
      {"*/15 * * * *", fields(1, 1, 3, 45), true},
      {"*/15 * * * *", fields(1, 1, 3, 5), false},
      {"10-50/20 * * * *", fields(1, 1, 3, 30), true},
      {"10-50/20 * * * *", fields(1, 1, 3, 20), false},
      {"5/15 * * * *", fields(1, 1, 3, 5), true},
      {"5/15 * * * *", fields(1, 1, 3, 20), false},
      {"5,x * * * *", fields(1, 1, 3, 5), true},  // the first element decides
      {"0 2 * 7 *", fields(1, 1, 2, 0), true},
      {"0 2 * 8 *", fields(1, 1, 2, 0), false},
  };
  for (const auto& c : cases) {
    auto expr = CronExpr::Parse(c.expr);
    ASSERT_TRUE(expr) << c.expr;
    auto got = expr->Match(c.t);
    ASSERT_TRUE(got) << c.expr << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.expr << " at " << c.t.mday << " " << c.t.hour << ":"
                            << c.t.minute;
  }
}

TEST(Windows, CronFaults) {
  struct Case {
    const char* expr;
    const char* error;
  } cases[] = {
      {"0 9 1 *", "cron: expected 5 space-separated fields"},
      {"0 9 1 * * *", "cron: expected 5 space-separated fields"},
      {"61 * * * *", "cron: value out of range in 61"},
      {"* 24 * * *", "cron: value out of range in 24"},
      {"* * 0 * *", "cron: value out of range in 0"},
      {"* * * 13 *", "cron: value out of range in 13"},
      {"* * * * 8", "cron: value out of range in 8"},
      {"5-3 * * * *", "cron: value out of range in 5-3"},
      {"5,x * * * *", "cron: bad value in x"},
      {"*/0 * * * *", "cron: bad step in */0"},
      {"*/a * * * *", "cron: bad step in */a"},
      {"1-x * * * *", "cron: bad range in 1-x"},
      {"-1 * * * *", "cron: bad range in -1"},
      {"1,,2 * * * *", "cron: empty field element"},
      {"JAN * * * *", "cron: bad value in JAN"},
  };
  for (const auto& c : cases) {
    auto st = ValidateCron(c.expr);
    ASSERT_FALSE(st) << c.expr;
    EXPECT_EQ(st.error().Message(), c.error) << c.expr;
  }
  // A faulty element only fails the matches that reach it.
  auto expr = CronExpr::Parse("5,x * * * *");
  ASSERT_TRUE(expr);
  auto miss = expr->Match(LocalMinute{6, 0, 1, 1, 0});
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().Message(), "cron: bad value in x");
  EXPECT_TRUE(ValidateCron("*/5 0-6 * * 1-5"));
  EXPECT_TRUE(ValidateCron("")) << "an empty text means no recurrence";
}

TEST(Windows, RecurringWindows) {
  const date::time_zone* berlin = FindZone("Europe/Berlin");
  struct Case {
    const char* name;
    const char* expr;
    nanoseconds length;
    const char* now;
    const date::time_zone* zone;
    bool want;
  } cases[] = {
      {"before the occurrence", "0 2 * * *", hours(2), "2024-05-01T01:59:59Z", nullptr, false},
      {"at the occurrence", "0 2 * * *", hours(2), "2024-05-01T02:00:00Z", nullptr, true},
      {"last minute", "0 2 * * *", hours(2), "2024-05-01T03:59:59Z", nullptr, true},
      {"length passed", "0 2 * * *", hours(2), "2024-05-01T04:00:00Z", nullptr, false},
      {"across midnight", "30 23 * * *", hours(1), "2024-05-02T00:15:00Z", nullptr, true},
      {"across midnight, over", "30 23 * * *", hours(1), "2024-05-02T00:30:00Z", nullptr, false},
      {"zero length is a minute", "0 2 * * *", nanoseconds(0), "2024-05-01T02:00:30Z", nullptr,
       true},
      {"zero length, next minute", "0 2 * * *", nanoseconds(0), "2024-05-01T02:01:00Z", nullptr,
       false},
      {"40 days: within 31", "0 0 1 1 *", hours(24 * 40), "2024-01-20T00:00:00Z", nullptr, true},
      {"40 days: not past 31", "0 0 1 1 *", hours(24 * 40), "2024-02-05T00:00:00Z", nullptr,
       false},
      {"empty expression", "  ", hours(2), "2024-05-01T02:00:00Z", nullptr, false},
      {"faulty expression", "0 2 * *", hours(2), "2024-05-01T02:00:00Z", nullptr, false},
      {"wall clock of the zone", "0 2 * * *", hours(1), "2024-05-01T00:30:00Z", berlin, true},
      // Spring change: 01:30 CET is 00:30 UTC; the length is real time, so
      // two hours end at 02:30 UTC (04:30 CEST), not at 03:30 CEST.
      {"spring: inside", "30 1 * * *", hours(2), "2024-03-31T02:29:00Z", berlin, true},
      {"spring: over", "30 1 * * *", hours(2), "2024-03-31T02:30:00Z", berlin, false},
      // 02:30 does not exist on that day in Berlin: no occurrence.
      {"spring: skipped minute", "30 2 * * *", hours(2), "2024-03-31T01:30:00Z", berlin, false},
      // Autumn change (2024-10-27, 03:00 CEST becomes 02:00 CET at 01:00
      // UTC): 02:30 happens twice, at 00:30 and at 01:30 UTC.
      {"autumn: first 02:30", "30 2 * * *", minutes(30), "2024-10-27T00:45:00Z", berlin, true},
      {"autumn: between", "30 2 * * *", minutes(30), "2024-10-27T01:15:00Z", berlin, false},
      {"autumn: second 02:30", "30 2 * * *", minutes(30), "2024-10-27T01:45:00Z", berlin, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RecurringWindowActive(c.expr, c.length, At(c.now), c.zone), c.want) << c.name;
  }
}

}  // namespace
}  // namespace bc::alerting
