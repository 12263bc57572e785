#include "base/timefmt.h"

#include <gtest/gtest.h>

namespace bc {
namespace {

using namespace std::chrono_literals;

TEST(Time, ZeroInstant) {
  Time z;
  EXPECT_TRUE(z.IsZero());
  EXPECT_EQ(FormatRFC3339(z), "0001-01-01T00:00:00Z");
}

TEST(Time, FormatDropsTrailingZeros) {
  struct Case {
    Time t;
    const char* want;
  } cases[] = {
      {Time::FromUnixNano(0), "1970-01-01T00:00:00Z"},
      {Time::FromUnixNano(1'700'000'000'500'000'000), "2023-11-14T22:13:20.5Z"},
      {Time::FromUnixNano(1'700'000'000'000'000'123), "2023-11-14T22:13:20.000000123Z"},
      {Time{1'700'000'000, 0, 2 * 3600}, "2023-11-15T00:13:20+02:00"},
      {Time{1'700'000'000, 0, -(5 * 3600 + 30 * 60)}, "2023-11-14T16:43:20-05:30"},
      {Time::FromUnixNano(-1), "1969-12-31T23:59:59.999999999Z"},
      // Edges of the hand-laid common form and of the general one.
      {Time{951'782'400, 10, 0}, "2000-02-29T00:00:00.00000001Z"},
      {Time{253'402'300'799, 999'999'000, 0}, "9999-12-31T23:59:59.999999Z"},
      {Time{253'402'300'800, 0, 0}, "10000-01-01T00:00:00Z"},
      {Time{-62'167'219'200, 0, 0}, "0000-01-01T00:00:00Z"},
      {Time{-62'167'219'201, 0, 0}, "-001-12-31T23:59:59Z"},
      {Time{0, 0, 5 * 3600 + 30 * 60 + 15}, "1970-01-01T05:30:15+05:30"},
      {Time{0, 0, -(100 * 3600)}, "1969-12-27T20:00:00-100:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339(c.t), c.want);
}

TEST(Time, ParseRoundTrips) {
  for (const char* s : {"2024-02-29T12:00:00Z", "2024-05-01T10:00:00.25+02:00",
                        "0001-01-01T00:00:00Z", "1999-12-31T23:59:59.999999999-08:00"}) {
    auto t = ParseRFC3339(s);
    ASSERT_TRUE(t) << s;
    EXPECT_EQ(FormatRFC3339(*t), s);
  }
  for (const char* bad : {"", "2024-02-30T00:00:00Z", "2024-01-01 00:00:00Z",
                          "2024-01-01T00:00:00", "2024-01-01T00:00:00+0200", "garbage",
                          "2024-01-01T00:00:00Zjunk"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

TEST(Time, ParsePostgresText) {
  auto t = ParsePgTimestamp("2024-05-01 10:00:00.123456+00");
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatRFC3339(*t), "2024-05-01T10:00:00.123456Z");
  auto t2 = ParsePgTimestamp("2024-05-01 12:30:00+02:30");
  ASSERT_TRUE(t2);
  EXPECT_EQ(FormatRFC3339(*t2), "2024-05-01T10:00:00Z");
  EXPECT_FALSE(ParsePgTimestamp("infinity"));
  EXPECT_FALSE(ParsePgTimestamp("0044-03-15 00:00:00+00 BC"));
}

TEST(Duration, GoStyle) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},       {5s, "5s"},          {90s, "1m30s"},   {1500ms, "1.5s"},
      {250ms, "250ms"},  {2h + 3min, "2h3m0s"}, {1us, "1µs"},   {12ns, "12ns"},
      {-5s, "-5s"},      {10min, "10m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

}  // namespace
}  // namespace bc
