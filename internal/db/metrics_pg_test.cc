#include "db/metrics.h"

#include <algorithm>

#include "base/strings.h"
#include "base/uuid.h"
#include "db/devices.h"
#include "db/sensors.h"
#include "db/store_fixture.h"

namespace bc::db {
namespace {

constexpr int64_t kT0 = 1714557600;  // 2024-05-01T10:00:00Z

Time At(int64_t sec, int32_t usec = 0) { return Time{kT0 + sec, usec * 1000, 0}; }

class MetricsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto d = DeviceCreate(*db_, ctx_, tenant_a_, "h", "10.0.0.1", std::nullopt, std::nullopt,
                          RawJson{});
    ASSERT_TRUE(d);
    auto s = SensorCreate(*db_, ctx_, tenant_a_, d->id, "ping", "ping", RawJson{}, "");
    ASSERT_TRUE(s);
    sensor_ = *s;
  }
  void Insert(const std::string& channel, double value, int64_t sec) {
    auto st = MetricInsert(*db_, ctx_, sensor_, channel, value, "ms", At(sec));
    ASSERT_TRUE(st) << st.error().Message();
  }
  StatusOr<std::vector<models::Metric>> Query(const std::string& channel, int64_t from,
                                              int64_t to, std::string tenant = "") {
    return MetricQuery(*db_, ctx_,
                       {tenant.empty() ? tenant_a_ : tenant, sensor_, channel, At(from), At(to)});
  }
  std::string sensor_;
};

TEST_F(MetricsTest, InsertTimes) {
  // The zero instant stores the server's clock; a given instant is stored exactly.
  const Time before = Time::Now();
  ASSERT_TRUE(MetricInsert(*db_, ctx_, sensor_, "value", 1, std::nullopt, Time{}));
  const Time after = Time::Now();
  ASSERT_TRUE(MetricInsert(*db_, ctx_, sensor_, "value", 2, std::nullopt, At(5, 123456)));

  auto all = MetricQuery(*db_, ctx_,
                         {tenant_a_, sensor_, "", At(-3600), Time::FromSys(
                              std::chrono::system_clock::now() + std::chrono::hours(1))});
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_TRUE((*all)[0].time.Equal(At(5, 123456)));
  EXPECT_EQ((*all)[0].value, 2);
  EXPECT_FALSE((*all)[0].unit.has_value());
  const Time stored = (*all)[1].time;
  const Time low{before.unix_sec - 1, 0, 0}, high{after.unix_sec + 1, 0, 0};
  EXPECT_FALSE(stored < low);
  EXPECT_FALSE(high < stored);
}

TEST_F(MetricsTest, InsertRules) {
  auto empty = MetricInsert(*db_, ctx_, sensor_, "", 1, std::nullopt, Time{});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(ErrInvalidInput()));
  EXPECT_EQ(empty.error().Message(), "MetricInsert: db: invalid input");

  // No sensor check; duplicates are all stored.
  const std::string stranger = NewUUID();
  ASSERT_TRUE(MetricInsert(*db_, ctx_, stranger, "value", 1, std::nullopt, At(0)));
  ASSERT_TRUE(MetricInsert(*db_, ctx_, stranger, "value", 1, std::nullopt, At(0)));
  EXPECT_EQ(Count("SELECT count(*) FROM metrics WHERE sensor_id = $1", stranger), 2);

  auto bad = MetricInsert(*db_, ctx_, "not-a-uuid", "value", 1, std::nullopt, Time{});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(StartsWith(bad.error().Message(), "MetricInsert: "));
  EXPECT_EQ(Count("SELECT count(*) FROM metrics"), 2);
}

TEST_F(MetricsTest, QueryByRangeAndChannel) {
  Insert("value", 1, 0);
  Insert("loss", 0.5, 10);
  Insert("value", 2, 10);
  Insert("value", 3, 20);
  Insert("value", 4, 30);

  struct Case {
    const char* name;
    std::string channel;
    int64_t from, to;
    std::vector<double> values;
  };
  const Case cases[] = {
      {"both ends included", "value", 10, 20, {2, 3}},
      {"every channel by time", "", 0, 10, {1, 0.5, 2}},
      {"one channel", "loss", 0, 30, {0.5}},
      {"start after end", "value", 30, 0, {}},
      {"window without samples", "value", 100, 200, {}},
      {"unknown channel", "nope", 0, 30, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Query(c.channel, c.from, c.to);
    ASSERT_TRUE(r) << r.error().Message();
    std::vector<double> got;
    for (const auto& m : *r) {
      got.push_back(m.value);
      EXPECT_EQ(m.sensor_id, sensor_);
      EXPECT_EQ(m.unit, "ms");
      if (!c.channel.empty()) {
        EXPECT_EQ(m.channel, c.channel);
      }
    }
    if (c.channel.empty() && r->size() == 3) {
      // Samples at the same instant may come in either order.
      EXPECT_EQ((*r)[0].channel, "value");
      std::sort(got.begin() + 1, got.end());
    }
    EXPECT_EQ(got, c.values);
  }
}

TEST_F(MetricsTest, QueryOfAnotherTenantsSensorFails) {
  Insert("value", 1, 0);
  for (auto [tenant, sensor] : {std::pair{tenant_b_, sensor_}, std::pair{tenant_a_, NewUUID()}}) {
    auto r = MetricQuery(*db_, ctx_, {tenant, sensor, "", At(-10), At(10)});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrNotAuthorized()));
    EXPECT_EQ(r.error().Message(), "MetricQuery: db: not authorized");
  }
  auto bad = MetricQuery(*db_, ctx_, {"x", sensor_, "", At(-10), At(10)});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(StartsWith(bad.error().Message(), "MetricQuery: "));
}

}  // namespace
}  // namespace bc::db
