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

std::string Nested(int levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(ParseJson, RefusesWhatOutsideInputMustNotBe) {
  struct Case {
    const char* name;
    std::string text;
    JsonParseOptions opts;
    std::string error;  // empty: accepted
  } cases[] = {
      {"as deep as the limit", Nested(kMaxJsonDepth), {}, ""},
      {"one level deeper", Nested(kMaxJsonDepth + 1), {}, "JSON nested deeper than 64 levels"},
      {"far deeper than a stack", Nested(100000), {}, "JSON nested deeper than 64 levels"},
      {"objects count as levels", R"({"a":{"b":{"c":1}}})", {.max_depth = 2},
       "JSON nested deeper than 2 levels"},
      {"deep inside a member", R"({"name":"n","config":)" + Nested(200) + "}", {},
       "JSON nested deeper than 64 levels"},
      {"malformed", "{\"a\":", {},
       "parse error at line 1, column 6: syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal"},
      {"repeated member", R"({"typ":"refresh","typ":"access"})", {.unique_members = true},
       "JSON object repeats member \"typ\""},
      {"repeated in a nested object", R"({"a":{"x":1,"x":2}})", {.unique_members = true},
       "JSON object repeats member \"x\""},
      {"same name in sibling objects", R"({"a":{"x":1},"b":{"x":2},"c":[{"x":1},{"x":1}]})",
       {.unique_members = true}, ""},
      {"repeats allowed unless asked", R"({"x":1,"x":2})", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = ParseJson(c.text, c.opts);
    auto o = ParseOrderedJson(c.text, c.opts);
    if (c.error.empty()) {
      EXPECT_TRUE(j.has_value()) << j.error().Message();
      EXPECT_TRUE(o.has_value());
      continue;
    }
    ASSERT_FALSE(j.has_value());
    EXPECT_EQ(j.error().Message(), c.error);
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error().Message(), c.error);
  }
  EXPECT_TRUE(ParseJson(Nested(100000)).error().Is(ErrJsonTooDeep()));
  EXPECT_TRUE(ParseJson(R"({"x":1,"x":2})", {.unique_members = true}).error().Is(ErrJsonRepeatedMember()));
  EXPECT_EQ((*ParseJson(R"({"a":[1,{"b":null}]})"))["a"][1].count("b"), 1u);
}

// Escapes at either end and between plain runs, and valid multi-byte text
// kept as it is.
TEST(JsonQuote, EscapesBetweenPlainRuns) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"\"a\"", R"("\"a\"")"},
      {"a\\b\nc", R"("a\\b\nc")"},
      {"\tx\x1f", R"("\tx\u001f")"},
      {"na\xC3\xAFve \xE2\x82\xAC", "\"na\xC3\xAFve \xE2\x82\xAC\""},
      {"a\xFFz", "\"a\xEF\xBF\xBDz\""},
      {std::string("a\0b", 3), R"("a\u0000b")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonQuote(c.in), c.want) << c.in;
    JsonWriter w;
    w.BeginObject().Key(c.in).String(c.in).EndObject();
    EXPECT_EQ(w.str(), "{" + c.want + ":" + c.want + "}") << c.in;
  }
}

// Plain text is scanned eight bytes at a time: a byte that needs an escape
// is found at every place of a word, in the tail after the last whole word
// and in texts shorter than a word, and bytes next to the escaping range
// (0x1f/0x20, 0x7f/0x80, the neighbours of '"' and '\\') are told apart.
TEST(JsonQuote, FindsEachEscapeAtEveryPlaceOfAWord) {
  struct Special {
    std::string in, want;
  };
  const Special specials[] = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {"\x1f", "\\u001f"},
      {std::string(1, '\0'), "\\u0000"}, {"\xC3\xA9", "\xC3\xA9"}, {"\xFF", "\xEF\xBF\xBD"},
      {" ", " "}, {"\x7f", "\x7f"}, {"!", "!"}, {"#", "#"}, {"[", "["}, {"]", "]"},
  };
  for (const auto& sp : specials) {
    for (size_t len : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 12u, 16u, 19u, 36u}) {
      for (size_t at = 0; at < len; ++at) {
        std::string in(len, 'a');
        in.replace(at, 1, sp.in);
        std::string want = "\"" + std::string(at, 'a') + sp.want + std::string(len - at - 1, 'a') + "\"";
        EXPECT_EQ(JsonQuote(in), want) << "length " << len << " at " << at;
      }
    }
  }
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
    if (!c.ok) {
      EXPECT_EQ(st.error().Message(), "JSON nested deeper than 64 levels");
    }
  }
  EXPECT_FALSE(CheckJsonDepth("[[[]]]", 2));
}

}  // namespace
}  // namespace bc
