#include "publisher/metric_message.h"

#include <limits>

#include <gtest/gtest.h>

#include "publisher/publisher.h"

namespace bc::publisher {
namespace {

using models::MetricPoint;

MetricPoint Point() {
  MetricPoint p;
  p.sensor_id = "s1";
  p.plugin = "http";
  p.target = "https://user:pw@example.test/";
  p.value = 42;
  p.unit = "ms";
  p.status = "ok";
  p.timestamp = *ParseRFC3339("2024-05-01T10:00:00.123456789Z");
  return p;
}

TEST(MetricMessage, RecordLayout) {
  MetricPoint p = Point();
  p.channels = {{"code", 200}, {"bytes", 512}};
  auto j = EncodeMessage(MessageFromPoint(p));
  ASSERT_TRUE(j) << j.error().Message();
  EXPECT_EQ(*j,
            R"({"instance_id":"","device_id":"","sensor_id":"s1",)"
            R"("timestamp":"2024-05-01T10:00:00.123456789Z","status":"ok","value":42,"unit":"ms",)"
            R"("channels":[{"name":"bytes","value":512,"unit":"ms"},)"
            R"({"name":"code","value":200,"unit":"ms"}],"plugin":"http"})");
  p.channels.clear();
  p.unit.clear();
  p.message = "slow";
  EXPECT_EQ(*EncodeMessage(MessageFromPoint(p)),
            R"({"instance_id":"","device_id":"","sensor_id":"s1",)"
            R"("timestamp":"2024-05-01T10:00:00.123456789Z","status":"ok","value":42,)"
            R"("message":"slow","plugin":"http"})");
}

TEST(MetricMessage, PointComesBackWithoutTarget) {
  struct Case {
    const char* name;
    std::map<std::string, double> channels;
    std::string unit;
  } cases[] = {
      {"no channels keeps its unit", {}, "ms"},
      {"channels keep the unit", {{"a", 1}, {"b", 2}}, "%"},
      {"no unit at all", {{"a", 1}}, ""},
  };
  for (const auto& c : cases) {
    MetricPoint p = Point();
    p.channels = c.channels;
    p.unit = c.unit;
    auto j = EncodeMessage(MessageFromPoint(p));
    ASSERT_TRUE(j) << c.name;
    auto m = DecodeMessage(*j);
    ASSERT_TRUE(m) << c.name << ": " << m.error().Message();
    MetricPoint back = PointFromMessage(*m);
    EXPECT_EQ(back.target, "") << c.name;
    EXPECT_EQ(back.unit, c.unit) << c.name;
    EXPECT_EQ(back.channels, c.channels) << c.name;
    EXPECT_EQ(back.sensor_id, p.sensor_id);
    EXPECT_EQ(back.plugin, p.plugin);
    EXPECT_EQ(back.status, p.status);
    EXPECT_EQ(back.value, p.value);
    EXPECT_TRUE(back.timestamp.Equal(p.timestamp)) << c.name;
    EXPECT_EQ(MessageID(back), MessageID(p)) << c.name;
  }
}

TEST(MetricMessage, RecordsWithoutPointUnit) {
  // Records without a "unit" member take the first channel unit that is set;
  // a later channel of the same name replaces an earlier one.
  auto m = DecodeMessage(
      R"({"sensor_id":"s","timestamp":"2024-05-01T10:00:00Z","value":1,)"
      R"("channels":[{"name":"a","value":1},{"name":"b","value":2,"unit":"kB"},)"
      R"({"name":"a","value":3,"unit":"x"}],"plugin":"disk"})");
  ASSERT_TRUE(m) << m.error().Message();
  MetricPoint p = PointFromMessage(*m);
  EXPECT_EQ(p.unit, "kB");
  EXPECT_EQ(p.channels, (std::map<std::string, double>{{"a", 3}, {"b", 2}}));
}

TEST(MetricMessage, UndecodableRecords) {
  for (const char* bad : {"", "null", "[]", "{", R"({"value":"1"})", R"({"sensor_id":1})",
                          R"({"timestamp":"yesterday"})", R"({"channels":{}})",
                          R"({"channels":[1]})", R"({"channels":[{"value":"x"}]})"}) {
    EXPECT_FALSE(DecodeMessage(bad)) << bad;
  }
  EXPECT_TRUE(DecodeMessage("{}"));
}

TEST(MetricMessage, NonFiniteValuesDoNotEncode) {
  MetricPoint p = Point();
  p.channels = {{"a", -std::numeric_limits<double>::infinity()}};
  auto j = EncodeMessage(MessageFromPoint(p));
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().Message(), "json: unsupported value: -Inf");
}

TEST(PublisherNames, SubjectsAndMessageIDs) {
  EXPECT_EQ(MetricSubject("brindlecot.metrics", "abc"), "brindlecot.metrics.abc");
  EXPECT_EQ(MetricSubject("brindlecot.metrics", ""), "brindlecot.metrics.unknown");
  MetricPoint p = Point();
  EXPECT_EQ(MessageID(p), "s1:1714557600123456789");
  p.sensor_id.clear();
  EXPECT_EQ(MessageID(p), "unknown:1714557600123456789");
  EXPECT_TRUE(IsStreamExistsErr("stream name already in use with a different configuration"));
  EXPECT_TRUE(IsStreamExistsErr("stream already exists"));
  EXPECT_FALSE(IsStreamExistsErr("insufficient resources"));
}

TEST(PublisherNames, Defaults) {
  Config c = ApplyDefaults(Config{});
  EXPECT_EQ(c.nats_urls, std::vector<std::string>{"nats://localhost:4222"});
  EXPECT_EQ(c.stream_name, "BRINDLECOT_METRICS");
  EXPECT_EQ(c.subject_prefix, "brindlecot.metrics");
  EXPECT_TRUE(c.buffer_path.ends_with("/brindlecot-publisher.db")) << c.buffer_path;
  EXPECT_EQ(c.max_buffer_bytes, 104'857'600);
  EXPECT_EQ(c.flush_batch_size, 100);
  EXPECT_EQ(c.reconnect_wait, std::chrono::seconds(5));
  Config neg;
  neg.max_buffer_bytes = -1;
  neg.flush_batch_size = -5;
  neg.reconnect_wait = std::chrono::seconds(-1);
  neg.buffer_path = "/x/b.db";
  c = ApplyDefaults(neg);
  EXPECT_EQ(c.max_buffer_bytes, 104'857'600);
  EXPECT_EQ(c.flush_batch_size, 100);
  EXPECT_EQ(c.reconnect_wait, std::chrono::seconds(5));
  EXPECT_EQ(c.buffer_path, "/x/b.db");
}

}  // namespace
}  // namespace bc::publisher
