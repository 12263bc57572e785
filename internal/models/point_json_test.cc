#include "models/point_json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace bc::models {
namespace {

TEST(PointJson, TimestampInUTC) {
  MetricPoint p{"s1", "tcp", "h:1", 2.5, "ms", "ok", "", {}, *ParseRFC3339("2024-05-01T12:00:00.250+02:00")};
  auto j = MarshalPoint(p);
  ASSERT_TRUE(j) << j.error().Message();
  EXPECT_NE(j->find(R"("timestamp":"2024-05-01T10:00:00.25Z")"), std::string::npos) << *j;
  EXPECT_EQ(j->find("channels"), std::string::npos);
}

TEST(PointJson, NonFiniteNumbersAreRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    std::map<std::string, double> channels;
    const char* want;
  } cases[] = {
      {nan, {}, "json: unsupported value: NaN"},
      {inf, {}, "json: unsupported value: +Inf"},
      {-inf, {}, "json: unsupported value: -Inf"},
      {1, {{"a", 1}, {"b", nan}}, "json: unsupported value: NaN"},
  };
  for (const auto& c : cases) {
    MetricPoint p;
    p.value = c.value;
    p.channels = c.channels;
    auto one = MarshalPoint(p);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().Message(), c.want);
    auto list = MarshalPoints({MetricPoint{}, p});
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().Message(), c.want);
  }
}

TEST(PointJson, Lists) {
  EXPECT_EQ(*MarshalPoints({}), "[]");
  MetricPoint a, b;
  a.sensor_id = "a";
  b.sensor_id = "b";
  auto j = MarshalPoints({a, b});
  ASSERT_TRUE(j);
  EXPECT_EQ(*j, "[" + models::ToJson(a) + "," + models::ToJson(b) + "]");
}

}  // namespace
}  // namespace bc::models
