#include "control/inventory/metric_window.h"

#include <limits>

#include <gtest/gtest.h>

namespace bc::control {
namespace {

TEST(ParseHours, Table) {
  const std::pair<const char*, int64_t> cases[] = {
      {"1", 1},
      {"24", 24},
      {"0", 1},
      {"-5", 1},
      {"letters", 1},
      {"", 1},
      {" 3abc", 3},
      {"\t+7", 7},
      {"12.5", 12},
      {"- 3", 1},
      {"99999999999999999999999999", std::numeric_limits<int64_t>::max()},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(ParseHours(text), want) << '"' << text << '"';
  }
}

TEST(HoursBefore, ClampsAtTheZeroInstant) {
  const Time end = *ParseRFC3339("2024-05-01T10:00:00.25Z");
  EXPECT_EQ(FormatRFC3339(HoursBefore(end, 1)), "2024-05-01T09:00:00.25Z");
  EXPECT_EQ(FormatRFC3339(HoursBefore(end, 48)), "2024-04-29T10:00:00.25Z");
  for (int64_t huge : {int64_t{17749800}, int64_t{1} << 40, std::numeric_limits<int64_t>::max()}) {
    Time start = HoursBefore(end, huge);
    EXPECT_TRUE(start.IsZero()) << huge << ": " << FormatRFC3339(start);
    EXPECT_FALSE(end < start);
  }
}

}  // namespace
}  // namespace bc::control
