#include "sensor/plugins/httpjson/httpjson.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/peers.h"

namespace bc::plugins {
namespace {

using namespace std::chrono;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpServer;
using Channels = std::map<std::string, double>;

constexpr size_t kLimit = 10485760;

sensor::Result Probe(const std::string& target, const nlohmann::json& cfg,
                     const Context& ctx = Context::Background()) {
  auto r = httpjson::New()->Check(ctx, target, {{"config_json", cfg.dump()}});
  EXPECT_TRUE(r.has_value());
  return *r;
}

// A JSON document of exactly `size` bytes.
std::string DocOfSize(size_t size) {
  std::string head = R"({"v":1,"pad":")", tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

class HttpJson : public ::testing::Test {
 protected:
  HttpServer srv_{[](const HttpRequest& req) {
    if (req.target == "/data")
      return HttpResponse{200, {{"Content-Type", "application/json"}},
                          R"({"status":{"up":true,"load":"0.75"},"count":42,"list":[1,2],"text":"n/a"})"};
    if (req.target == "/exact") return HttpResponse{200, {}, DocOfSize(kLimit)};
    if (req.target == "/over") return HttpResponse{200, {}, DocOfSize(kLimit + 1)};
    if (req.target == "/empty") return HttpResponse{204, {}, ""};
    if (req.target == "/down") return HttpResponse{503, {}, R"({"error":"down"})"};
    if (req.target == "/slow") return HttpResponse{200, {}, "{}", milliseconds(3000)};
    return HttpResponse{404, {}, ""};
  }};
};

TEST_F(HttpJson, ChannelsAndStatus) {
  struct Case {
    nlohmann::json channels;
    const char* status;
    const char* counts;
    Channels values;  // besides response_time_ms
    std::optional<double> value;  // nullopt: the response time
    const char* unit;
  } cases[] = {
      {nlohmann::json::parse(R"([{"name":"load","path":"$.status.load","unit":"load"},{"name":"up","path":"$.status.up"}])"),
       "ok", "2/2", {{"load", 0.75}, {"up", 1}}, 0.75, "load"},
      {nlohmann::json::parse(R"([{"name":"count","path":"$.count"},{"name":"gone","path":"$.nope"}])"),
       "warn", "1/2", {{"count", 42}}, 42, "ms"},
      {nlohmann::json::parse(R"([{"name":"list","path":"$.list"},{"name":"text","path":"$.text"}])"),
       "crit", "0/2", {}, std::nullopt, "ms"},
      {nlohmann::json::array(), "ok", "0/0", {}, std::nullopt, "ms"},
      {nlohmann::json::parse(R"([{"name":"","path":"$.count"},{"name":"skip"},{"name":"x","path":"$.nope"}])"),
       "warn", "2/3", {}, std::nullopt, "ms"},
      {nlohmann::json::parse(R"([{"name":"response_time_ms","path":"$.nope","unit":"sec"},{"name":"c","path":"$.count"}])"),
       "warn", "1/2", {{"c", 42}}, std::nullopt, "sec"},
      {nlohmann::json::parse(R"([{"name":"c","path":"$.count"},{"name":"c","path":"$.list[1]"}])"),
       "ok", "2/2", {{"c", 2}}, 2, "ms"},
  };
  for (const auto& c : cases) {
    auto r = Probe("", {{"url", srv_.URL("/data")}, {"channels", c.channels}});
    EXPECT_EQ(r.status, c.status) << c.channels.dump();
    std::string prefix = std::string("httpjson: HTTP 200, ") + c.counts + " channels resolved in ";
    EXPECT_TRUE(r.message.starts_with(prefix) && r.message.ends_with("ms")) << r.message;
    double rt = r.channels.at("response_time_ms");
    Channels want = c.values;
    want.emplace("response_time_ms", rt);
    EXPECT_EQ(r.channels, want) << c.channels.dump();
    EXPECT_EQ(r.value, c.value.value_or(rt)) << c.channels.dump();
    EXPECT_EQ(r.unit, c.unit) << c.channels.dump();
  }
}

TEST_F(HttpJson, AnswersThatAreNotAUsableDocument) {
  struct Case {
    std::string path, message;
    bool rt_channel;
  } cases[] = {
      {"/down", "httpjson: HTTP 503 (non-2xx)", true},
      {"/over", "httpjson: response body exceeds 10485760 byte limit", false},
      {"/empty", "httpjson: parse JSON: ", false},
  };
  for (const auto& c : cases) {
    auto r = Probe(srv_.URL(c.path), {{"channels", {{{"name", "v"}, {"path", "$.v"}}}}});
    EXPECT_EQ(r.status, "crit") << c.path;
    EXPECT_TRUE(r.message.starts_with(c.message)) << r.message;
    EXPECT_EQ(r.unit, "ms");
    EXPECT_GT(r.value, 0);
    EXPECT_EQ(r.channels.size(), c.rt_channel ? 1u : 0u) << c.path;
  }
  auto r = Probe(srv_.URL("/exact"), {{"channels", {{{"name", "v"}, {"path", "$.v"}}}}});
  EXPECT_EQ(r.status, "ok") << r.message;
  EXPECT_EQ(r.value, 1);
}

TEST_F(HttpJson, TargetConfigurationAndRequest) {
  auto r = Probe(srv_.URL("/data"), {{"url", "http://127.0.0.1:1/"}});
  EXPECT_EQ(r.status, "ok") << r.message;
  r = Probe("   ", {{"url", srv_.URL("/data")}});
  EXPECT_EQ(r.status, "ok") << r.message;

  r = Probe(srv_.URL("/data"), {{"method", "PUT"},
                                {"headers", {{"x-api-KEY", "k1"}, {"content-type", "application/json"}}},
                                {"body", R"({"q":1})"}});
  auto last = srv_.last();
  EXPECT_EQ(last.method, "PUT");
  EXPECT_EQ(last.body, R"({"q":1})");
  EXPECT_EQ(last.Header("x-api-key"), "k1");
  EXPECT_EQ(last.Header("content-type"), "application/json");
  EXPECT_NE(std::find(last.header_names.begin(), last.header_names.end(), "X-Api-Key"), last.header_names.end());

  struct Case {
    sensor::Params params;
    std::string target, message;
  } cases[] = {
      {{}, "", "httpjson: invalid config: config_json param is required"},
      {{{"config_json", "{"}}, "", "httpjson: invalid config: decode: "},
      {{{"config_json", R"({"channels":{}})"}}, "", "httpjson: invalid config: decode: field channels: expected a list"},
      {{{"config_json", "{}"}}, " ", "httpjson: no URL provided"},
      {{{"config_json", R"({"headers":{"X-Evil":"a\r\nHost: b"}})"}}, srv_.URL("/data"),
       R"(httpjson: build request: invalid header field value for "X-Evil")"},
      {{{"config_json", R"({"headers":{"Bad Name":"x"}})"}}, srv_.URL("/data"),
       R"(httpjson: build request: invalid header field name "Bad Name")"},
      {{{"config_json", R"({"method":"GE T"})"}}, srv_.URL("/data"),
       R"(httpjson: build request: net/http: invalid method "GE T")"},
  };
  for (const auto& c : cases) {
    auto res = httpjson::New()->Check(Context::Background(), c.target, c.params);
    EXPECT_EQ(res->status, "unknown");
    EXPECT_TRUE(res->message.starts_with(c.message)) << res->message;
    EXPECT_EQ(res->value, 0);
  }
}

TEST_F(HttpJson, FailedRequests) {
  auto r = Probe("http://127.0.0.1:1/", {});
  EXPECT_EQ(r.status, "crit");
  EXPECT_TRUE(r.message.starts_with("httpjson: request failed: ")) << r.message;
  EXPECT_EQ(r.channels.size(), 1u);

  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(150));
  auto start = steady_clock::now();
  r = Probe(srv_.URL("/slow"), {}, ctx);
  EXPECT_LT(steady_clock::now() - start, seconds(1));
  EXPECT_TRUE(r.message.ends_with("context deadline exceeded")) << r.message;
  cancel();
}

TEST(HttpJsonClients, SharedBySettingsAndReusingConnections) {
  EXPECT_EQ(httpjson::SharedClient(seconds(7), false), httpjson::SharedClient(seconds(7), false));
  EXPECT_NE(httpjson::SharedClient(seconds(7), false), httpjson::SharedClient(seconds(8), false));
  EXPECT_NE(httpjson::SharedClient(seconds(7), false), httpjson::SharedClient(seconds(7), true));

  HttpServer srv([](const HttpRequest&) { return HttpResponse{200, {}, R"({"v":1})"}; });
  for (int i = 0; i < 3; ++i) Probe(srv.URL("/"), {{"timeout_seconds", 7}});
  EXPECT_EQ(srv.requests(), 3);
  EXPECT_EQ(srv.connections(), 1);
  Probe(srv.URL("/"), {{"timeout_seconds", 9}});
  EXPECT_EQ(srv.connections(), 2);
}

TEST(HttpJsonTls, SkipVerify) {
  std::time_t now = std::time(nullptr);
  HttpServer srv([](const HttpRequest&) { return HttpResponse{200, {}, R"({"v":3})"}; },
                 testing::ServerTLS(testing::SelfSigned({"127.0.0.1"}, now - 3600, now + 86400)));
  nlohmann::json channels = {{{"name", "v"}, {"path", "$.v"}}};
  auto r = Probe(srv.URL("/"), {{"channels", channels}});
  EXPECT_EQ(r.status, "crit");
  EXPECT_TRUE(r.message.starts_with("httpjson: request failed: ")) << r.message;
  r = Probe(srv.URL("/"), {{"channels", channels}, {"insecure_skip_verify", true}});
  EXPECT_EQ(r.status, "ok") << r.message;
  EXPECT_EQ(r.value, 3);
}

}  // namespace
}  // namespace bc::plugins
