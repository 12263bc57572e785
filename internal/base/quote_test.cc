#include "base/quote.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace bc
