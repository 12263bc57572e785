#include <gtest/gtest.h>

#include "reports/range.h"
#include "reports/rollup_split.h"

namespace bc::reports {
namespace {

Time T(const char* s) {
  auto t = ParseRFC3339(s);
  EXPECT_TRUE(t) << s;
  return t.value_or(Time{});
}

TEST(MonthBefore, RollsOverMissingDays) {
  struct Case {
    const char* now;
    const char* want;
  } cases[] = {
      {"2023-03-31T10:00:00Z", "2023-03-03T10:00:00Z"},
      {"2024-03-31T10:00:00Z", "2024-03-02T10:00:00Z"},
      {"2024-01-15T23:59:59.5Z", "2023-12-15T23:59:59.5Z"},
      {"2024-05-31T01:00:00+02:00", "2024-05-01T01:00:00+02:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339(MonthBefore(T(c.now))), c.want) << c.now;
}

TEST(ParseFromTo, DefaultsAreIndependent) {
  const Time now = T("2024-03-31T10:00:00Z");
  auto r = ParseFromTo("", "", now);
  ASSERT_TRUE(r);
  EXPECT_EQ(FormatRFC3339(r->from), "2024-03-02T10:00:00Z");
  EXPECT_EQ(FormatRFC3339(r->to), "2024-03-31T10:00:00Z");

  // A given `to` does not move the default `from`, so this range is reversed.
  r = ParseFromTo("", "2024-01-01T00:00:00Z", now);
  ASSERT_TRUE(r);
  EXPECT_EQ(FormatRFC3339(r->from), "2024-03-02T10:00:00Z");
  EXPECT_EQ(CheckRange(*r).error().Message(), "invalid time range: from must be before to");

  // Offsets are kept, and dates print in them.
  r = ParseFromTo("2026-03-01T00:30:00.25+02:00", "", now);
  ASSERT_TRUE(r);
  EXPECT_EQ(FormatRFC3339(r->from), "2026-03-01T00:30:00.25+02:00");
  EXPECT_EQ(DateText(r->from), "2026-03-01");
  EXPECT_EQ(DateText(r->from.UTC()), "2026-02-28");
}

TEST(ParseFromTo, BadTextsAndYears) {
  const Time now = T("2024-03-31T10:00:00Z");
  struct Case {
    const char* from;
    const char* to;
    const char* msg;
  } cases[] = {
      {"yesterday", "", R"(invalid from: parsing time "yesterday": not an RFC 3339 date and time)"},
      {"2024-03-01", "", R"(invalid from: parsing time "2024-03-01": not an RFC 3339 date and time)"},
      {"", "2024-13-01T00:00:00Z",
       R"(invalid to: parsing time "2024-13-01T00:00:00Z": not an RFC 3339 date and time)"},
      {"0000-01-01T00:00:00Z", "", "invalid from: year 0 is outside 1970 to 9999"},
      {"", "99999-01-01T00:00:00Z",
       R"(invalid to: parsing time "99999-01-01T00:00:00Z": not an RFC 3339 date and time)"},
      {"1969-12-31T23:59:59Z", "", "invalid from: year 1969 is outside 1970 to 9999"},
  };
  for (const auto& c : cases) {
    auto r = ParseFromTo(c.from, c.to, now);
    ASSERT_FALSE(r) << c.from << c.to;
    EXPECT_EQ(r.error().Message(), c.msg);
  }
}

TEST(CheckRange, OrderAndLength) {
  const char* reversed = "invalid time range: from must be before to";
  const char* too_long =
      "invalid time range: longer than 366 days (measurements are kept for 365 days)";
  struct Case {
    const char* from;
    const char* to;
    const char* msg;  // nullptr: accepted
  } cases[] = {
      {"2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z", reversed},
      {"2024-01-01T00:00:01Z", "2024-01-01T00:00:00Z", reversed},
      {"2024-01-01T02:00:00+02:00", "2024-01-01T00:00:00Z", reversed},  // the same instant
      {"2024-01-01T00:00:00Z", "2024-01-01T00:00:00.000001Z", nullptr},
      {"2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z", nullptr},  // 366 days
      {"2024-01-01T00:00:00Z", "2025-01-01T00:00:00.5Z", too_long},
      {"1970-01-01T00:00:00Z", "9999-12-31T00:00:00Z", too_long},
  };
  for (const auto& c : cases) {
    auto st = CheckRange({T(c.from), T(c.to)});
    if (c.msg == nullptr) {
      EXPECT_TRUE(st) << c.from << " " << c.to;
    } else {
      ASSERT_FALSE(st) << c.from << " " << c.to;
      EXPECT_EQ(st.error().Message(), c.msg);
    }
  }
}

TEST(SplitAtHours, WholeHoursInsideTheRange) {
  struct Case {
    const char *from, *to, *head_end, *tail_start;
  } cases[] = {
      // Unaligned ends: raw rows for the partial hours, the roll-up between.
      {"2024-01-01T10:20:00Z", "2024-01-01T15:05:00Z", "2024-01-01T11:00:00Z",
       "2024-01-01T15:00:00Z"},
      {"2024-01-01T10:00:00Z", "2024-01-01T15:00:00Z", "2024-01-01T10:00:00Z",
       "2024-01-01T15:00:00Z"},
      {"2024-01-01T10:00:00.5Z", "2024-01-01T12:00:00Z", "2024-01-01T11:00:00Z",
       "2024-01-01T12:00:00Z"},
      // Offsets do not matter: buckets are UTC hours.
      {"2024-01-01T12:20:00+02:00", "2024-01-01T13:00:00Z", "2024-01-01T11:00:00Z",
       "2024-01-01T13:00:00Z"},
      // Inside one hour, or across one boundary without a whole hour: raw only.
      {"2024-01-01T10:20:00Z", "2024-01-01T10:50:00Z", "2024-01-01T10:50:00Z",
       "2024-01-01T10:50:00Z"},
      {"2024-01-01T10:20:00Z", "2024-01-01T11:10:00Z", "2024-01-01T11:00:00Z",
       "2024-01-01T11:00:00Z"},
  };
  for (const auto& c : cases) {
    RollupSplit s = SplitAtHours({T(c.from), T(c.to)});
    EXPECT_EQ(FormatRFC3339(s.head_end), c.head_end) << c.from;
    EXPECT_EQ(FormatRFC3339(s.tail_start), c.tail_start) << c.from;
    EXPECT_TRUE(s.from.Equal(T(c.from)));
    EXPECT_TRUE(s.to.Equal(T(c.to)));
  }
}

TEST(RoundTo, HalvesAwayFromZero) {
  EXPECT_DOUBLE_EQ(RoundTo(47.0 / 48 * 100, 2), 97.92);
  EXPECT_DOUBLE_EQ(RoundTo(12.5, 0), 13);
  EXPECT_DOUBLE_EQ(RoundTo(-12.5, 0), -13);
  EXPECT_DOUBLE_EQ(RoundTo(33.25, 1), 33.3);
}

}  // namespace
}  // namespace bc::reports
