#include "sensor/plugins/common/numbers.h"

#include <gtest/gtest.h>

namespace bc::plugins {
namespace {

TEST(ParseFloat, Table) {
  struct Case {
    const char* in;
    std::optional<double> want;
  } cases[] = {
      {"42", 42},        {"-1.5e3", -1500}, {"+3", 3},          {".5", 0.5},
      {"12.5", 12.5},    {"1E2", 100},      {"", std::nullopt}, {" 1", std::nullopt},
      {"1 ", std::nullopt}, {"0x10", std::nullopt}, {"inf", std::nullopt},
      {"NaN", std::nullopt}, {"1e400", std::nullopt}, {"n/a", std::nullopt},
      {"1.2.3", std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseFloat(c.in), c.want);
  }
}

}  // namespace
}  // namespace bc::plugins
