#include "sensorcfg/normalize.h"

#include <gtest/gtest.h>

namespace bc::sensorcfg {
namespace {

using Map = std::map<std::string, std::string>;

struct Case {
  const char* name;
  const char* config;
  std::string target;
  Map params;
};

TEST(Normalize, Table) {
  const Case cases[] = {
      {"snmp example", R"({"target":"10.0.0.5","params":{"community":"public","port":161,"verbose":true}})",
       "10.0.0.5", {{"community", "public"}, {"port", "161"}, {"verbose", "true"}}},
      {"params win over top level", R"({"timeout":5,"params":{"timeout":"10"}})", "",
       {{"timeout", "10"}}},
      {"top level fills gaps", R"({"host":"a","port":22,"params":{"user":"u"}})", "",
       {{"host", "a"}, {"port", "22"}, {"user", "u"}}},
      {"numeric target is dropped", R"({"target":42})", "", {}},
      {"target inside params is a parameter", R"({"params":{"target":"x"}})", "",
       {{"target", "x"}}},
      {"params that is an array", R"({"params":[1,2],"host":"a"})", "", {{"host", "a"}}},
      {"params that is a text", R"({"params":"x","host":"a"})", "", {{"host", "a"}}},
      {"null, array and object values are left out",
       R"({"a":null,"b":[1],"c":{"d":1},"e":"",)"
       R"("params":{"f":null,"g":[],"h":{},"i":false}})",
       "", {{"e", ""}, {"i", "false"}}},
      {"nested objects are not flattened", R"({"params":{"auth":{"password":"x"}}})", "", {}},
      {"array document", R"([{"target":"x"}])", "", {}},
      {"text document", R"("x")", "", {}},
      {"invalid JSON", R"({"target":"x",)", "", {}},
      {"empty", "", "", {}},
      {"empty object", "{}", "", {}},
      {"sensitive names are plain parameters here",
       R"({"password":"top","params":{"community":"c"}})", "",
       {{"password", "top"}, {"community", "c"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = Normalize(c.config);
    EXPECT_EQ(n.target, c.target);
    EXPECT_EQ(n.params, c.params);
  }
}

TEST(ScalarToString, Numbers) {
  const std::pair<const char*, const char*> cases[] = {
      {"161", "161"},
      {"1e3", "1000"},
      {"-0", "0"},
      {"-0.0", "0"},
      {"-17", "-17"},
      {"0.5", "0.5"},
      {"1e-7", "0.0000001"},
      {"1e21", "1000000000000000000000"},
      {"0.1", "0.1"},
      {"123456.789", "123456.789"},
      {"2.5e-3", "0.0025"},
      {"9007199254740993", "9007199254740992"},  // read as a float64 first
      {"9223372036854775807", "9223372036854775808"},  // 2^63, outside int64
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551616"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto s = ScalarToString(nlohmann::json::parse(in));
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*s, want);
  }
}

TEST(ScalarToString, OtherKinds) {
  EXPECT_EQ(ScalarToString(nlohmann::json("x")), "x");
  EXPECT_EQ(ScalarToString(nlohmann::json("")), "");
  EXPECT_EQ(ScalarToString(nlohmann::json(true)), "true");
  EXPECT_EQ(ScalarToString(nlohmann::json(false)), "false");
  EXPECT_EQ(ScalarToString(nlohmann::json(nullptr)), std::nullopt);
  EXPECT_EQ(ScalarToString(nlohmann::json::array()), std::nullopt);
  EXPECT_EQ(ScalarToString(nlohmann::json::object()), std::nullopt);
}

}  // namespace
}  // namespace bc::sensorcfg
