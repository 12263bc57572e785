#include "control/inventory/sensor_checks.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace bc::control {
namespace {

struct Case {
  const char* type;
  const char* config;
  const char* error;  // "" when the configuration passes; else the whole text
                      // or, ending in "*", its beginning
};

TEST(ValidateCustomScriptConfig, Table) {
  const Case cases[] = {
      {"ping", "", ""},
      {"exec", "", ""},
      {"ping", "{}", ""},
      {"ping", "  {\"host\":\"a\"}\n", ""},
      // Not an object: every type.
      {"ping", "null", "config must be a JSON object"},
      {"ping", "[1,2]", "config must be a JSON object"},
      {"disk", "\"x\"", "config must be a JSON object"},
      {"exec", "42", "config must be a JSON object"},
      {"httpjson", " [ ]", "config must be a JSON object"},
      // exec
      {"exec", R"({"argv":["/bin/true"]})", ""},
      {"exec", R"({"command":"uptime"})", ""},
      {"exec", R"({"argv":[],"command":"   "})", "exec config: either argv or command is required"},
      {"exec", R"({"argv":null,"command":null})", "exec config: either argv or command is required"},
      {"exec", R"({"argv":"ls"})", "exec config: *"},
      {"exec", R"({"argv":[1]})", "exec config: *"},
      {"exec", R"({"command":["ls"]})", "exec config: *"},
      {"exec", R"({"argv":[)", "exec config: *"},
      // httpjson
      {"httpjson", R"({"url":"http://x","channels":[{"name":"a","path":"$.a"}]})", ""},
      {"httpjson", R"({"url":"http://x"})", ""},
      {"httpjson", R"({"url":" \t"})", "httpjson config: url is required"},
      {"httpjson", R"({"channels":[]})", "httpjson config: url is required"},
      {"httpjson", R"({"url":"http://x","channels":[{"name":"a","path":"$.a"},{"name":"b"}]})",
       "httpjson config: channel[1] requires name and path"},
      {"httpjson", R"({"url":"http://x","channels":[{"name":"","path":"$.a"}]})",
       "httpjson config: channel[0] requires name and path"},
      {"httpjson", R"({"url":5})", "httpjson config: *"},
      {"httpjson", R"({"url":"http://x","channels":{"name":"a"}})", "httpjson config: *"},
      {"httpjson", R"({"url":"http://x","channels":["a"]})", "httpjson config: *"},
      // promscrape
      {"promscrape", R"({"url":"http://x","metrics":[{"name":"up","prom_name":"up"}]})", ""},
      {"promscrape", R"({"url":""})", "promscrape config: url is required"},
      {"promscrape", R"({"url":"http://x","metrics":[{"name":"up","prom_name":"up"},{"name":"x"}]})",
       "promscrape config: metrics[1] requires name and prom_name"},
      {"promscrape", R"({"url":"http://x","metrics":[{"name":"up","prom_name":7}]})",
       "promscrape config: *"},
      // Exact type names only.
      {"Exec", R"({"argv":[]})", ""},
      {"pushsensor", R"({"anything":1})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.config);
    auto st = ValidateCustomScriptConfig(c.type, c.config);
    std::string want = c.error;
    if (want.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st);
    if (want.back() == '*') {
      want.pop_back();
      EXPECT_TRUE(StartsWith(st.error().Message(), want)) << st.error().Message();
      EXPECT_GT(st.error().Message().size(), want.size()) << "decoder message missing";
    } else {
      EXPECT_EQ(st.error().Message(), want);
    }
  }
}

TEST(InjectPushTokenHash, SetsTheHashAndSortsMembers) {
  const std::string hash(64, 'a');
  const std::pair<const char*, std::string> cases[] = {
      {"", R"({"push_ingest_token_hash":")" + hash + R"("})"},
      {"{}", R"({"push_ingest_token_hash":")" + hash + R"("})"},
      {R"({"z":1, "a":{"y":[1,2],"b":null}})",
       R"({"a":{"b":null,"y":[1,2]},"push_ingest_token_hash":")" + hash + R"(","z":1})"},
      {R"({"push_ingest_token_hash":"chosen-by-client","q":true})",
       R"({"push_ingest_token_hash":")" + hash + R"(","q":true})"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto out = InjectPushTokenHash(in, hash);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(*out, want);
  }
  for (const char* bad : {"[1]", "null", "{"}) {
    auto out = InjectPushTokenHash(bad, hash);
    ASSERT_FALSE(out) << bad;
    EXPECT_TRUE(StartsWith(out.error().Message(), "config must be a JSON object: "))
        << out.error().Message();
  }
}

TEST(IsCustomScriptPlugin, ExactNames) {
  for (const char* yes : {"exec", "httpjson", "promscrape", "pushsensor"}) {
    EXPECT_TRUE(IsCustomScriptPlugin(yes)) << yes;
  }
  for (const char* no : {"", "ping", "disk", "EXEC", "exec ", "push"}) {
    EXPECT_FALSE(IsCustomScriptPlugin(no)) << no;
  }
}

}  // namespace
}  // namespace bc::control
