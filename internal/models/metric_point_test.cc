#include "models/metric_point.h"

#include <gtest/gtest.h>

namespace bc::models {
namespace {

TEST(MetricPoint, ChannelsLeftOutWhenEmpty) {
  MetricPoint p{"s1", "ping", "10.0.0.1", 1.5, "ms", "ok", "fine", {}, Time::FromUnixNano(0)};
  EXPECT_EQ(ToJson(p),
            R"({"sensor_id":"s1","plugin":"ping","target":"10.0.0.1","value":1.5,"unit":"ms",)"
            R"("status":"ok","message":"fine","timestamp":"1970-01-01T00:00:00Z"})");
  p.channels = {{"rtt_max", 3}, {"loss", 0}};
  EXPECT_NE(ToJson(p).find(R"("channels":{"loss":0,"rtt_max":3},"timestamp")"), std::string::npos);
}

TEST(MetricPoint, RoundTripAndBadInput) {
  MetricPoint p{"s1", "http", "http://x", 200, "", "warn", "slow", {{"ms", 12.25}},
                Time::FromUnixNano(1'700'000'000'123'000'000)};
  auto back = ParseMetricPoint(ToJson(p));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->sensor_id, "s1");
  EXPECT_EQ(back->channels.at("ms"), 12.25);
  EXPECT_TRUE(back->timestamp.Equal(p.timestamp));
  for (const char* bad : {"", "[]", "{\"value\":\"x\"}", "{\"channels\":{\"a\":\"b\"}}",
                          "{\"timestamp\":\"yesterday\"}", "{\"sensor_id\":5}"}) {
    EXPECT_FALSE(ParseMetricPoint(bad)) << bad;
  }
}

}  // namespace
}  // namespace bc::models
