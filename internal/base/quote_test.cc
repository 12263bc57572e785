#include "base/quote.h"

#include <gtest/gtest.h>

#include <limits>

namespace bc {
namespace {

TEST(Quote, GoStyle) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"timescaledb", "\"timescaledb\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl", "\"tab\\there\\nnl\""},
      {std::string("\x00\x7f", 2), "\"\\x00\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", "\"\\xff\""},
      {"\xc2\x85", "\"\\u0085\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(FormatList, BracketsAndBlanks) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"a:1", "b:2"}), "[a:1 b:2]");
}

TEST(FormatG, FourSignificantDigits) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {123.456, "123.5"}, {100, "100"},        {12345.6, "1.235e+04"}, {0.5, "0.5"},
      {0.0001234, "0.0001234"}, {0.00001234, "1.234e-05"}, {-0.0, "-0"},
      {9999.5, "1e+04"}, {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatG(c.in, 4), c.want) << c.in;
}

}  // namespace
}  // namespace bc
