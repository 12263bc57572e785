#include "sensor/plugins/promscrape/textparse.h"

#include <cmath>

#include <gtest/gtest.h>

#include "sensor/plugins/promscrape/promscrape.h"

namespace bc::plugins::promscrape {
namespace {

constexpr const char* kExposition = R"(# HELP node_load1 1m load average.
# TYPE node_load1 gauge
node_load1 0.42
# HELP node_cpu_seconds_total Seconds the CPUs spent in each mode.
# TYPE node_cpu_seconds_total counter
node_cpu_seconds_total{cpu="0",mode="user"} 1234.5
node_cpu_seconds_total{cpu="0",mode="idle"} 99887.25 1700000000000
node_cpu_seconds_total{ cpu = "1" , mode="idle", } 5e3
# a plain comment
   # TYPE rpc_duration_seconds summary
rpc_duration_seconds{service="a",quantile="0.5"} 0.05
rpc_duration_seconds{service="a",quantile="0.99"} 0.3
rpc_duration_seconds_sum{service="a"} 17.5
rpc_duration_seconds_count{service="a"} 2000
rpc_duration_seconds{service="b",quantile="0.5"} NaN
rpc_duration_seconds_sum{service="b"} 1
rpc_duration_seconds_count{service="b"} 3
# TYPE http_request_duration_seconds histogram
http_request_duration_seconds_bucket{le="0.1"} 10
http_request_duration_seconds_bucket{le="+Inf"} 12
http_request_duration_seconds_sum 3.25
http_request_duration_seconds_count 12
escaped{path="C:\\dir",quote="say \"hi\"",nl="a\nb"} -Inf
no_type_total 7
weird:name_with_colon 1
)";

TEST(ParseText, Families) {
  auto f = ParseText(kExposition);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->size(), 7u);

  const auto& load = f->at("node_load1");
  EXPECT_EQ(load.type, MetricType::kGauge);
  EXPECT_EQ(load.help, "1m load average.");
  ASSERT_EQ(load.samples.size(), 1u);
  EXPECT_EQ(load.samples[0].gauge, 0.42);

  const auto& cpu = f->at("node_cpu_seconds_total");
  ASSERT_EQ(cpu.samples.size(), 3u);
  EXPECT_EQ(cpu.samples[1].Label("mode"), "idle");
  EXPECT_EQ(cpu.samples[1].counter, 99887.25);
  EXPECT_EQ(cpu.samples[1].timestamp_ms, 1700000000000);
  EXPECT_EQ(cpu.samples[2].Label("cpu"), "1");
  EXPECT_EQ(cpu.samples[2].counter, 5000);

  const auto& rpc = f->at("rpc_duration_seconds");
  EXPECT_EQ(rpc.type, MetricType::kSummary);
  ASSERT_EQ(rpc.samples.size(), 2u);
  EXPECT_EQ(rpc.samples[0].sum, 17.5);
  EXPECT_EQ(rpc.samples[0].count, 2000);
  EXPECT_EQ(rpc.samples[0].quantiles.size(), 2u);
  EXPECT_EQ(rpc.samples[0].labels.size(), 1u);  // quantile is not part of the label set
  EXPECT_TRUE(std::isnan(rpc.samples[1].quantiles[0].second));

  const auto& hist = f->at("http_request_duration_seconds");
  ASSERT_EQ(hist.samples.size(), 1u);
  EXPECT_TRUE(hist.samples[0].histogram);
  EXPECT_EQ(hist.samples[0].sum, 3.25);
  EXPECT_EQ(hist.samples[0].buckets.size(), 2u);
  EXPECT_TRUE(std::isinf(hist.samples[0].buckets[1].first));

  const auto& esc = f->at("escaped");
  EXPECT_EQ(esc.samples[0].Label("path"), "C:\\dir");
  EXPECT_EQ(esc.samples[0].Label("quote"), "say \"hi\"");
  EXPECT_EQ(esc.samples[0].Label("nl"), "a\nb");
  EXPECT_EQ(esc.samples[0].untyped, -INFINITY);
  EXPECT_EQ(f->at("no_type_total").type, MetricType::kUntyped);
  EXPECT_TRUE(f->contains("weird:name_with_colon"));
  EXPECT_TRUE(ParseText("")->empty());
  EXPECT_TRUE(ParseText("\n\n# only comments\r\n")->empty());
}

TEST(ParseText, Errors) {
  struct Case {
    const char* text;
    const char* err;
  } cases[] = {
      {"1bad 1", "line 1: invalid metric name \"1bad\""},
      {"ok 1\nbad-name 2", "line 2: invalid metric name \"bad-name\""},
      {"m{1a=\"x\"} 1", "line 1: invalid label name \"1a\""},
      {"m{a=\"x\",a=\"y\"} 1", "line 1: duplicate label name \"a\""},
      {"m{a=\"x} 1", "line 1: unexpected end of the value of label \"a\""},
      {"m{a=\"\\t\"} 1", "line 1: invalid escape sequence '\\t'"},
      {"m{a=x} 1", "line 1: expected '\"' to start the value of label \"a\""},
      {"m{__name__=\"x\"} 1", "line 1: label name \"__name__\" is reserved"},
      {"m", "line 1: expected a value after metric \"m\""},
      {"m one", "line 1: expected float as value, got \"one\""},
      {"m 1 12.5", "line 1: expected integer as timestamp, got \"12.5\""},
      {"m 1 12 extra", "line 1: spurious string after timestamp: \"extra\""},
      {"# TYPE m gauges", "line 1: unknown metric type \"gauges\""},
      {"m 1\n# TYPE m gauge", "line 2: second TYPE line for metric name \"m\", or TYPE reported after samples"},
      {"# HELP m a\n# HELP m b", "line 2: second HELP line for metric name \"m\""},
      {"# TYPE 0m gauge", "line 1: invalid metric name in comment: \"0m\""},
      {"# TYPE s summary\ns{quantile=\"high\"} 1", "line 2: expected float as value for \"quantile\" label, got \"high\""},
      {"# TYPE h histogram\nh_bucket 1", "line 2: histogram bucket \"h_bucket\" without an \"le\" label"},
  };
  for (const auto& c : cases) {
    auto f = ParseText(c.text);
    ASSERT_FALSE(f) << c.text;
    EXPECT_EQ(f.error().Message(), std::string("text format parsing error in ") + c.err) << c.text;
  }
}

TEST(ResolveMetric, PicksTheFirstMatchingSample) {
  auto f = ParseText(kExposition);
  ASSERT_TRUE(f);
  using Labels = std::map<std::string, std::string>;
  struct Case {
    const char* prom_name;
    Labels labels;
    std::optional<double> value;
  } cases[] = {
      {"node_load1", {}, 0.42},
      {"node_cpu_seconds_total", {}, 1234.5},
      {"node_cpu_seconds_total", {{"mode", "idle"}}, 99887.25},
      {"node_cpu_seconds_total", {{"mode", "idle"}, {"cpu", "1"}}, 5000},
      {"node_cpu_seconds_total", {{"mode", "steal"}}, std::nullopt},
      {"node_cpu_seconds_total", {{"mode", "user"}, {"node", ""}}, 1234.5},  // missing label = empty
      {"rpc_duration_seconds", {{"service", "b"}}, 1},
      {"http_request_duration_seconds", {}, 3.25},  // the sum, not a bucket or the count
      {"http_request_duration_seconds_count", {}, std::nullopt},
      {"escaped", {}, std::nullopt},  // -Inf cannot be carried
      {"NODE_LOAD1", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveMetric(*f, c.prom_name, c.labels), c.value) << c.prom_name;
}

}  // namespace
}  // namespace bc::plugins::promscrape
