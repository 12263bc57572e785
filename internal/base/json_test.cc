#include "base/json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace bc {
namespace {

TEST(JsonNumber, GoStyleShortestForms) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},         {1, "1"},         {-2.5, "-2.5"},     {0.1, "0.1"},
      {1e20, "100000000000000000000"},    {1e21, "1e+21"},    {1e-6, "0.000001"},
      {1e-7, "1e-07"},  {123456.789, "123456.789"},           {1.5e300, "1.5e+300"},
      {12.0, "12"},     {0.000123, "0.000123"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatJsonNumber(c.in).value_or("<none>"), c.want) << c.in;
  }
  EXPECT_FALSE(FormatJsonNumber(std::nan("")).has_value());
  EXPECT_FALSE(FormatJsonNumber(std::numeric_limits<double>::infinity()).has_value());
}

TEST(JsonWriter, OrderRawAndOmission) {
  JsonWriter w;
  w.BeginObject()
      .Str("id", "a")
      .OmitStr("parent_id", std::nullopt)
      .OptStr("escalation_policy_id", std::nullopt)
      .OmitRaw("config", RawJson{})
      .Key("raw").Raw("{ \"b\" :1,  \"a\":2}")
      .Key("created_at").Time(Time{})
      .StringList("events", {})
      .Key("nan").Double(std::nan(""))
      .EndObject();
  EXPECT_EQ(w.str(),
            "{\"id\":\"a\",\"escalation_policy_id\":null,\"raw\":{ \"b\" :1,  \"a\":2},"
            "\"created_at\":\"0001-01-01T00:00:00Z\",\"events\":[],\"nan\":null}");
}

TEST(JsonWriter, NestedArraysAndInvalidUtf8) {
  JsonWriter w;
  w.BeginArray();
  w.BeginObject().Str("s", std::string("ok\x01\xff\"")).EndObject();
  w.BeginArray().Int(1).Int(2).EndArray();
  w.EndArray();
  EXPECT_EQ(w.str(), "[{\"s\":\"ok\\u0001\xEF\xBF\xBD\\\"\"},[1,2]]");
  // The output stays parseable.
  EXPECT_TRUE(nlohmann::json::accept(w.str()));
}

TEST(JsonWriter, EmptyListIsArray) {
  std::vector<int> none;
  EXPECT_EQ(JsonArray(none, [](JsonWriter& w, int v) { w.Int(v); }), "[]");
}

TEST(DumpJson, MapsSortedAndInvalidUtf8Replaced) {
  nlohmann::json j;
  j["zeta"] = 1;
  j["alpha"] = std::string("\xff");
  EXPECT_EQ(DumpJson(j), "{\"alpha\":\"\xEF\xBF\xBD\",\"zeta\":1}");
}

TEST(CheckJsonDepth, CountsBracketsOutsideStrings) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {std::string(64, '[') + std::string(64, ']'), true},
      {std::string(65, '['), false},
      {"[" + std::string(64, '{') + "]", false},
      // Brackets inside strings, escaped quotes included, do not count.
      {"[\"" + std::string(100, '[') + "\\\"" + std::string(100, '{') + "\"]", true},
      {"{\"a\":[1,{\"b\":[]}]}", true},
      {"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto st = CheckJsonDepth(c.text);
    EXPECT_EQ(static_cast<bool>(st), c.ok);
    if (!c.ok) EXPECT_EQ(st.error().Message(), "JSON nested deeper than 64 levels");
  }
  EXPECT_FALSE(CheckJsonDepth("[[[]]]", 2));
}

}  // namespace
}  // namespace bc
