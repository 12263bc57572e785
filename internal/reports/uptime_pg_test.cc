// Device uptime and sensor history against a real database, with the 30-day
// series read partly from the rolled-up hours and partly from the hours
// above the roll-up's watermark.
#include <gtest/gtest.h>

#include "reports/report_fixture.h"
#include "reports/uptime.h"

namespace bc::reports {
namespace {

using testing::At;
using testing::Plus;

constexpr int64_t kH = 3600;

class UptimeTest : public testing::ReportStoreTest {
 protected:
  // A whole hour, so that raw rows and roll-up hours fall into the same
  // 1-hour buckets and the two can be compared.
  const Time now_ = At("2024-06-01T12:00:00Z");

  // The 30-day figure of a sensor computed from raw rows alone.
  std::optional<double> RawMonthFigure(const std::string& sensor) {
    const Time start = Plus(now_, -720 * kH);
    auto counts = BucketCounts(ctx_, db_->pool(), {sensor}, kH, start, now_, 720, false);
    EXPECT_TRUE(counts);
    auto it = counts->find(sensor);
    auto timeline = BuildTimeline(start, kH, 720, Plus(now_, -40 * 24 * kH),
                                  it == counts->end() ? nullptr : &it->second);
    return AvailabilityFromBuckets(timeline, true);
  }
};

TEST_F(UptimeTest, DeviceFiguresAcrossTheRollupWatermark) {
  const std::string dev = Device(tenant_a_, "server");
  // Steady: created 40 days ago, a sample every 10 minutes, 36 whole hours
  // missing between 30 and 695 hours ago, and one half hour 5h30m ago.
  const std::string steady = Sensor(tenant_a_, dev, "steady", 600, Plus(now_, -40 * 24 * kH));
  Samples(steady, Plus(now_, -31 * 24 * kH), now_, 600);
  for (int k = 0; k < 36; ++k) {
    const Time hour = Plus(now_, -(k * 19 + 30) * kH);
    Sql("DELETE FROM metrics WHERE sensor_id = $1 AND time >= $2 AND time < $3", steady, hour,
        Plus(hour, kH));
  }
  Sql("DELETE FROM metrics WHERE sensor_id = $1 AND time >= $2 AND time < $3", steady,
      Plus(now_, -5 * kH - 1800), Plus(now_, -5 * kH));
  // Young: created two hours ago, a sample every minute since.
  const Time born = Plus(now_, -2 * kH);
  const std::string young = Sensor(tenant_a_, dev, "young", 60, born);
  Samples(young, born, now_, 60);
  // Never polled, and paused: listed but not counted.
  const std::string never = Sensor(tenant_a_, dev, "never", 60, Plus(now_, -40 * 24 * kH));
  const std::string paused =
      Sensor(tenant_a_, dev, "paused", 60, Plus(now_, -40 * 24 * kH), /*paused=*/true);
  Samples(paused, Plus(now_, -12 * kH), now_, 60);
  // The newest alert that is not a test alert.
  Alert(tenant_a_, steady, Plus(now_, -3 * kH), "critical");
  Alert(tenant_a_, steady, Plus(now_, -1 * kH), "info", /*is_test=*/true);
  Alert(tenant_a_, steady, Plus(now_, -9 * kH), "warning");

  auto check = [&](const char* stage) {
    auto got = DeviceUptimeData(ctx_, db_->pool(), tenant_a_, dev, now_);
    ASSERT_TRUE(got) << stage << ": " << got.error().Message();
    ASSERT_TRUE(got->has_value()) << stage;
    const DeviceUptimeResult& r = **got;
    ASSERT_EQ(r.sensors.size(), 4u);
    EXPECT_EQ(r.sensors[0].name, "never");  // by name
    EXPECT_EQ(r.sensors[1].name, "paused");
    EXPECT_EQ(r.sensors[2].name, "steady");
    EXPECT_EQ(r.sensors[3].name, "young");

    const SensorUptime& s = r.sensors[2];
    EXPECT_EQ(s.uptime_24h, 97.92) << stage;  // 47 of 48 half hours
    EXPECT_EQ(s.uptime_30d, 95.0) << stage;   // 684 of 720 hours
    EXPECT_FALSE(s.uptime_30d_since);
    EXPECT_EQ(s.status, "ok");
    EXPECT_EQ(s.message, "fine");
    ASSERT_TRUE(s.last_alert_severity);
    EXPECT_EQ(*s.last_alert_severity, "critical");
    EXPECT_TRUE(s.last_alert_at->Equal(Plus(now_, -3 * kH)));

    const SensorUptime& y = r.sensors[3];
    EXPECT_EQ(y.uptime_24h, 100.0);
    EXPECT_EQ(y.uptime_30d, 100.0);
    ASSERT_TRUE(y.uptime_30d_since);
    EXPECT_TRUE(y.uptime_30d_since->Equal(born));
    EXPECT_FALSE(y.last_alert_id);

    EXPECT_FALSE(r.sensors[0].uptime_24h);
    EXPECT_FALSE(r.sensors[0].uptime_30d);
    EXPECT_TRUE(r.sensors[1].paused);
    EXPECT_EQ(r.sensors[1].uptime_24h, 50.0);  // the last 12 of 24 hours

    EXPECT_EQ(r.sensors_total, 4);
    EXPECT_EQ(r.sensors_counted, 2);
    EXPECT_EQ(r.uptime_24h, 98.96) << stage;
    EXPECT_EQ(r.uptime_30d, 97.5) << stage;
    ASSERT_TRUE(r.uptime_30d_since);
    EXPECT_TRUE(r.uptime_30d_since->Equal(born));
  };

  check("before any roll-up");
  EXPECT_EQ(RawMonthFigure(steady), 95.0);
  RollUp(Plus(now_, -10 * 24 * kH));
  const Time mark = Watermark();
  ASSERT_TRUE(mark.Equal(Plus(now_, -(10 * 24 + 1) * kH)));
  check("watermark ten days back");
  EXPECT_EQ(RawMonthFigure(steady), 95.0);

  // Raw rows below the watermark gone: the 30-day figure still holds, read
  // from the rolled-up hours, while a count of raw rows no longer could.
  Sql("DELETE FROM metrics WHERE time < $1", mark);
  check("raw rows below the watermark gone");
  EXPECT_LT(*RawMonthFigure(steady), 95.0);
}

TEST_F(UptimeTest, EmptyUnknownAndOtherTenantsDevices) {
  const std::string dev = Device(tenant_a_, "bare");
  auto got = DeviceUptimeData(ctx_, db_->pool(), tenant_a_, dev, now_);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(DeviceUptimeJSON(**got),
            R"({"device_id":")" + dev +
                R"(","uptime_24h":null,"uptime_30d":null,"sensors":null,)"
                R"("sensors_counted":0,"sensors_total":0})");

  auto other = DeviceUptimeData(ctx_, db_->pool(), tenant_b_, dev, now_);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->has_value());
  auto unknown = DeviceUptimeData(ctx_, db_->pool(), tenant_a_,
                                  "00000000-0000-4000-8000-000000000000", now_);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->has_value());
}

TEST_F(UptimeTest, HistoryWindows) {
  const std::string dev = Device(tenant_a_, "server");
  const std::string s = Sensor(tenant_a_, dev, "ping", 60, Plus(now_, -30 * 24 * kH));
  Samples(s, Plus(now_, -8 * 24 * kH), now_, 300);
  Sql("DELETE FROM metrics WHERE sensor_id = $1 AND time >= $2 AND time < $3", s,
      Plus(now_, -5 * kH - 1800), Plus(now_, -5 * kH));
  // One row is enough for "up", whatever its value.
  Sql("DELETE FROM metrics WHERE sensor_id = $1 AND time >= $2 AND time < $3", s,
      Plus(now_, -kH), Plus(now_, -kH + 1800 - 300));
  Sql("UPDATE metrics SET value = -1 WHERE sensor_id = $1 AND time >= $2", s,
      Plus(now_, -kH));

  struct Case {
    const char* window;
    const char* name;
    int64_t width;
    size_t buckets;
  } cases[] = {{"", "24h", 1800, 48}, {"24H", "24h", 1800, 48}, {"30d", "24h", 1800, 48},
               {"7d", "7d", 7200, 84}};
  for (const auto& c : cases) {
    auto got = SensorHistory(ctx_, db_->pool(), tenant_a_, s, c.window, now_);
    ASSERT_TRUE(got && got->has_value()) << c.window;
    const SensorHistoryResult& h = **got;
    EXPECT_EQ(h.window, c.name);
    EXPECT_EQ(h.bucket_seconds, c.width);
    ASSERT_EQ(h.buckets.size(), c.buckets);
    EXPECT_TRUE(h.buckets.front().start.Equal(Plus(now_, -c.width * int64_t(c.buckets))));
    int down = 0;
    for (const auto& b : h.buckets) down += b.status == "down";
    EXPECT_EQ(down, c.width == 1800 ? 1 : 0) << c.window;
    if (c.width == 1800) {
      EXPECT_EQ(h.buckets[37].status, "down");
    }
  }

  // A sensor created two hours ago: 44 buckets before it existed.
  const std::string young = Sensor(tenant_a_, dev, "young", 60, Plus(now_, -2 * kH));
  Samples(young, Plus(now_, -2 * kH), now_, 60);
  auto y = SensorHistory(ctx_, db_->pool(), tenant_a_, young, "24h", now_);
  ASSERT_TRUE(y && y->has_value());
  int nodata = 0, up = 0;
  for (const auto& b : (*y)->buckets) {
    nodata += b.status == "nodata";
    up += b.status == "up";
  }
  EXPECT_EQ(nodata, 44);
  EXPECT_EQ(up, 4);
  EXPECT_NE(SensorHistoryJSON(**y).find(R"({"bucket_seconds":1800,"buckets":[{"start":")"),
            std::string::npos);

  auto other = SensorHistory(ctx_, db_->pool(), tenant_b_, s, "24h", now_);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->has_value());
}

}  // namespace
}  // namespace bc::reports
