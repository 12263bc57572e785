#include "sensor/plugins/httpjson/jsonpath.h"

#include <gtest/gtest.h>

namespace bc::plugins::httpjson {
namespace {

const nlohmann::json kDoc = nlohmann::json::parse(R"({
  "status": {"up": true, "load": 0.75, "name": "db1"},
  "items": [{"v": 1}, {"v": 2}, {"v": 3}],
  "odd key": {"a.b": 5},
  "text": "42 requests",
  "n": null
})");

TEST(JsonPath, Selects) {
  struct Case {
    const char* path;
    nlohmann::json want;
  } cases[] = {
      {"$", kDoc},
      {"$.status.load", 0.75},
      {"$.status.up", true},
      {"$['status']['name']", "db1"},
      {R"($["odd key"]["a.b"])", 5},
      {"$.items[1].v", 2},
      {"$.items[ 2 ].v", 3},
      {"$.items[-1].v", 3},
      {"$.items[0]", nlohmann::json{{"v", 1}}},
      {"$.n", nullptr},
  };
  for (const auto& c : cases) {
    auto v = EvaluatePath(c.path, kDoc);
    ASSERT_TRUE(v) << c.path << ": " << v.error().Message();
    EXPECT_EQ(**v, c.want) << c.path;
  }
}

TEST(JsonPath, Errors) {
  struct Case {
    const char* path;
    const char* err;
  } cases[] = {
      {"", "path must begin with $"},
      {"status.load", "path must begin with $"},
      {"$.missing", R"(unknown key "missing")"},
      {"$.items[3]", "index 3 out of range"},
      {"$.items[-4]", "index -4 out of range"},
      {"$.status[0]", "index 0: not a list"},
      {"$.items.v", R"(key "v": not an object)"},
      {"$.", R"(syntax error: unexpected end of path "$.")"},
      {"$.items[*]", R"(syntax error at offset 8 of "$.items[*]")"},
      {"$..v", R"(syntax error at offset 2 of "$..v")"},
      {"$.items[1", R"(syntax error: unexpected end of path "$.items[1")"},
      {"$['a", R"(syntax error: unexpected end of path "$['a")"},
      {"$x", R"(syntax error at offset 1 of "$x")"},
  };
  for (const auto& c : cases) {
    auto v = EvaluatePath(c.path, kDoc);
    ASSERT_FALSE(v) << c.path;
    EXPECT_EQ(v.error().Message(), c.err) << c.path;
  }
}

TEST(CoerceFloat, Table) {
  struct Case {
    nlohmann::json in;
    std::optional<double> out;
  } cases[] = {
      {42, 42.0},
      {-1.5, -1.5},
      {true, 1.0},
      {false, 0.0},
      {"42", 42.0},
      {"  3.5ms", 3.5},
      {"-2e3 items", -2000.0},
      {"+.5", 0.5},
      {"7.", 7.0},
      {"1e", 1.0},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"NaN", std::nullopt},
      {"inf", std::nullopt},
      {"1e999", std::nullopt},
      {".", std::nullopt},
      {nullptr, std::nullopt},
      {nlohmann::json::array({1}), std::nullopt},
      {nlohmann::json::object(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CoerceFloat(c.in), c.out) << c.in.dump();
}

}  // namespace
}  // namespace bc::plugins::httpjson
