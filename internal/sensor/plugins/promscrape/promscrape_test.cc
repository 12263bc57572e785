#include "sensor/plugins/promscrape/promscrape.h"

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

sensor::Result Probe(const std::string& target, const nlohmann::json& cfg,
                     const Context& ctx = Context::Background()) {
  auto r = promscrape::New()->Check(ctx, target, {{"config_json", cfg.dump()}});
  EXPECT_TRUE(r.has_value());
  return *r;
}

constexpr const char* kPage = R"(# TYPE node_load1 gauge
node_load1 0.42
# TYPE node_cpu_seconds_total counter
node_cpu_seconds_total{cpu="0",mode="user"} 10
node_cpu_seconds_total{cpu="0",mode="idle"} 90
# TYPE req_seconds histogram
req_seconds_bucket{le="1"} 3
req_seconds_bucket{le="+Inf"} 4
req_seconds_sum 2.5
req_seconds_count 4
# TYPE temp_celsius gauge
temp_celsius{probe="a"} NaN
temp_celsius{probe="b"} 21.5
# TYPE backlog gauge
backlog +Inf
)";

class PromScrape : public ::testing::Test {
 protected:
  HttpServer srv_{[](const HttpRequest& req) {
    if (req.target == "/metrics") return HttpResponse{200, {{"Content-Type", "text/plain; version=0.0.4"}}, kPage};
    if (req.target == "/bad") return HttpResponse{200, {}, "bad-name 1\n"};
    if (req.target == "/down") return HttpResponse{503, {}, "down"};
    if (req.target == "/huge") {
      std::string line = "m 1\n";
      std::string body;
      while (body.size() <= 10485760) body += line;
      return HttpResponse{200, {}, body};
    }
    return HttpResponse{404, {}, ""};
  }};
};

TEST_F(PromScrape, MetricsAndStatus) {
  struct Case {
    nlohmann::json metrics;
    const char* status;
    const char* counts;
    Channels values;
    std::optional<double> value;  // nullopt: the response time in ms
  } cases[] = {
      {nlohmann::json::parse(R"([{"name":"load","prom_name":"node_load1"}])"), "ok", "1/1", {{"load", 0.42}}, 0.42},
      {nlohmann::json::parse(R"([{"name":"idle","prom_name":"node_cpu_seconds_total","labels":{"mode":"idle"}},
                                 {"name":"req","prom_name":"req_seconds","type":"histogram"}])"),
       "ok", "2/2", {{"idle", 90}, {"req", 2.5}}, 90},
      {nlohmann::json::parse(R"([{"name":"load","prom_name":"node_load1"},{"name":"x","prom_name":"missing"}])"),
       "warn", "1/2", {{"load", 0.42}}, 0.42},
      {nlohmann::json::parse(R"([{"name":"x","prom_name":"missing"},{"name":"y","prom_name":"node_load1","labels":{"a":"b"}}])"),
       "crit", "0/2", {}, std::nullopt},
      {nlohmann::json::array(), "ok", "0/0", {}, std::nullopt},
      // A point cannot carry a value that is not finite: such a sample is
      // passed over like one without a value.
      {nlohmann::json::parse(R"([{"name":"t","prom_name":"temp_celsius"},{"name":"b","prom_name":"backlog"}])"),
       "warn", "1/2", {{"t", 21.5}}, 21.5},
      {nlohmann::json::parse(R"([{"name":"","prom_name":"node_load1"},{"name":"skip"},{"name":"x","prom_name":"missing"}])"),
       "warn", "2/3", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = Probe(srv_.URL("/metrics"), {{"metrics", c.metrics}});
    EXPECT_EQ(r.status, c.status) << c.metrics.dump();
    std::string prefix = std::string("promscrape: ") + c.counts + " metrics resolved in ";
    EXPECT_TRUE(r.message.starts_with(prefix) && r.message.ends_with("ms")) << r.message;
    double rt = r.channels.at("response_time_ms");
    Channels want = c.values;
    want.emplace("response_time_ms", rt);
    EXPECT_EQ(r.channels, want);
    EXPECT_EQ(r.value, c.value.value_or(rt));
    EXPECT_EQ(r.unit, c.value ? "" : "ms");
  }
}

TEST_F(PromScrape, PagesThatAreNotUsable) {
  auto r = Probe(srv_.URL("/down"), {});
  EXPECT_EQ(r.status, "crit");
  EXPECT_EQ(r.message, "promscrape: HTTP 503 (non-2xx)");
  EXPECT_EQ(r.unit, "ms");
  EXPECT_GT(r.value, 0);
  EXPECT_TRUE(r.channels.empty());

  r = Probe(srv_.URL("/bad"), {});
  EXPECT_EQ(r.status, "crit");
  EXPECT_EQ(r.message, "promscrape: parse metrics: text format parsing error in line 1: invalid metric name \"bad-name\"");
  EXPECT_EQ(r.value, 0);
  EXPECT_EQ(r.unit, "");

  r = Probe(srv_.URL("/huge"), {});
  EXPECT_EQ(r.status, "crit");
  EXPECT_EQ(r.message, "promscrape: response exceeds 10485760 byte limit");
  EXPECT_EQ(r.value, 0);

  r = Probe("http://127.0.0.1:1/metrics", {});
  EXPECT_EQ(r.status, "crit");
  EXPECT_TRUE(r.message.starts_with("promscrape: request failed: ")) << r.message;
  EXPECT_EQ(r.channels.size(), 1u);
}

TEST_F(PromScrape, ConfigurationTargetAndHeaders) {
  auto r = Probe("  ", {{"url", srv_.URL("/metrics")}, {"headers", {{"authorization", "Bearer t"}}}});
  EXPECT_EQ(r.status, "ok") << r.message;
  auto last = srv_.last();
  EXPECT_EQ(last.method, "GET");
  EXPECT_EQ(last.Header("authorization"), "Bearer t");
  EXPECT_NE(std::find(last.header_names.begin(), last.header_names.end(), "Authorization"), last.header_names.end());

  struct Case {
    sensor::Params params;
    std::string message;
  } cases[] = {
      {{}, "promscrape: invalid config: config_json param is required"},
      {{{"config_json", R"({"metrics":[{"labels":{"a":1}}]})"}},
       "promscrape: invalid config: decode: field labels: expected an object of strings"},
      {{{"config_json", "{}"}}, "promscrape: no URL provided"},
      {{{"config_json", R"({"url":"http://127.0.0.1:1/","headers":{"X":"a\nb"}})"}},
       R"(promscrape: build request: invalid header field value for "X")"},
  };
  for (const auto& c : cases) {
    auto res = promscrape::New()->Check(Context::Background(), "", c.params);
    EXPECT_EQ(res->status, "unknown");
    EXPECT_EQ(res->message, c.message);
  }
}

TEST(PromScrapeTls, VerificationIsAlwaysOn) {
  std::time_t now = std::time(nullptr);
  HttpServer srv([](const HttpRequest&) { return HttpResponse{200, {}, kPage}; },
                 testing::ServerTLS(testing::SelfSigned({"127.0.0.1"}, now - 3600, now + 86400)));
  auto r = Probe(srv.URL("/metrics"), {{"insecure_skip_verify", true}});
  EXPECT_EQ(r.status, "crit");
  EXPECT_TRUE(r.message.starts_with("promscrape: request failed: ")) << r.message;
}

TEST(PromScrapeClients, OnePerTimeLimit) {
  EXPECT_EQ(promscrape::SharedClient(seconds(10)), promscrape::SharedClient(seconds(10)));
  EXPECT_NE(promscrape::SharedClient(seconds(10)), promscrape::SharedClient(seconds(11)));
}

}  // namespace
}  // namespace bc::plugins
