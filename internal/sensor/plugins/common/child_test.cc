#include "sensor/plugins/common/child.h"

#include <gtest/gtest.h>

namespace bc::plugins {
namespace {

TEST(TruncateStderr, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"disk gone\n", "disk gone"},
      {"a\nb\n\n", "a\\nb"},
      {std::string(500, 'x'), std::string(500, 'x')},
      {std::string(501, 'x'), std::string(500, 'x') + "..."},
      {std::string(498, 'x') + "\n\n", std::string(498, 'x')},
      {std::string(499, 'x') + "\n\n", std::string(499, 'x') + "\\n..."},
      {std::string(498, 'x') + "\n\nyyy", std::string(498, 'x') + "\\n\\n..."},
  };
  for (const auto& c : cases) EXPECT_EQ(TruncateStderr(c.in), c.out) << c.in;
}

TEST(ParseScriptOutput, Documents) {
  auto two = ParseScriptOutput(R"({"channels":[{"name":"a","value":1,"unit":"ms"},{"NAME":"b","Value":2.5,"type":"gauge","extra":true}],"other":1})");
  ASSERT_TRUE(two) << two.error().Message();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].name, "a");
  EXPECT_EQ((*two)[0].unit, "ms");
  EXPECT_EQ((*two)[1].name, "b");
  EXPECT_EQ((*two)[1].value, 2.5);

  for (const char* empty : {"{}", R"({"channels":[]})", R"({"channels":null})", "null"}) {
    auto r = ParseScriptOutput(empty);
    ASSERT_TRUE(r) << empty;
    EXPECT_TRUE(r->empty()) << empty;
  }
  for (const char* bad : {"", "42", "[1]", "{", R"({"channels":{}})", R"({"channels":[{"value":"1"}]})",
                          R"({"channels":[{"name":5}]})", R"({"channels":[3]})", R"({"channels":[{"value":1e999}]})",
                          R"({"channels":[]} trailing)"}) {
    EXPECT_FALSE(ParseScriptOutput(bad)) << bad;
  }
}

}  // namespace
}  // namespace bc::plugins
