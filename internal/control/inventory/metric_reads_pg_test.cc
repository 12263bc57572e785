// The metric read routes against a migrated database over real HTTP.
#include "control/testing/api_fixture.h"
#include "db/metrics.h"

namespace bc::control::testing {
namespace {

using nlohmann::json;

class MetricRoutesTest : public InventoryTest {
 protected:
  void SetUp() override {
    InventoryTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    sensor_ = MakeSensor(tenant_a_, MakeDevice(tenant_a_, "d", "10.0.0.1"),
                         {{"name", "ping"}, {"sensor_type", "ping"}})["id"];
  }
  void Sample(const std::string& channel, double value, const Time& at) {
    auto st = db::MetricInsert(*db_, ctx_, sensor_, channel, value, std::string("ms"), at);
    ASSERT_TRUE(st) << st.error().Message();
  }
  static Time At(const char* rfc3339) { return *ParseRFC3339(rfc3339); }
  static Time Ago(int64_t seconds) {
    Time now = Time::Now();
    return Time{now.unix_sec - seconds, now.nsec, 0};
  }
  // The values of a list answer, in order.
  static std::vector<double> Values(const Reply& r) {
    std::vector<double> out;
    for (const auto& m : r.json()) out.push_back(m["value"].get<double>());
    return out;
  }
  std::string sensor_;
};

TEST_F(MetricRoutesTest, RangeWithInclusiveBoundsAndChannel) {
  Sample("value", 1, At("2024-05-01T10:00:00Z"));
  Sample("rtt_max", 10, At("2024-05-01T10:00:00Z"));
  Sample("value", 2, At("2024-05-01T10:30:00.5Z"));
  Sample("value", 3, At("2024-05-01T11:00:00Z"));
  Sample("value", 4, At("2024-05-01T11:00:01Z"));
  const std::string base = "/api/sensors/" + sensor_ + "/metrics";
  const std::string window = "?start=2024-05-01T10:00:00Z&end=2024-05-01T13:00:00%2B02:00";

  Reply r = Call("GET", base + window + "&channel=value", Secret(tenant_a_));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Values(r), (std::vector<double>{1, 2, 3}));
  json first = r.json()[0];
  EXPECT_EQ(first, json({{"time", "2024-05-01T10:00:00Z"},
                         {"sensor_id", sensor_},
                         {"channel", "value"},
                         {"value", 1},
                         {"unit", "ms"}}));
  EXPECT_EQ(r.json()[1]["time"], "2024-05-01T10:30:00.5Z");

  // Every channel, oldest first; the same route on /api/v2.
  r = Call("GET", "/api/v2/sensors/" + sensor_ + "/metrics" + window, Bearer(tenant_a_, "viewer"));
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.json().size(), 4u);
  EXPECT_EQ(r.json()[3]["value"], 3);

  EXPECT_EQ(Call("GET", base + "?start=2024-05-01T12:00:00Z&end=2024-05-01T10:00:00Z",
                 Secret(tenant_a_)).body,
            "[]");
  // Without bounds: the last hour, which holds nothing here.
  EXPECT_EQ(Call("GET", base, Secret(tenant_a_)).body, "[]");

  r = Call("GET", base + "?start=yesterday", Secret(tenant_a_));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "invalid start time; use RFC3339");
  r = Call("GET", base + "?start=2024-05-01T10:00:00Z&end=2024-05-01", Secret(tenant_a_));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "invalid end time; use RFC3339");
}

TEST_F(MetricRoutesTest, HoursWindow) {
  Sample("value", 1, Ago(5 * 3600));
  Sample("value", 2, Ago(2 * 3600));
  Sample("value", 3, Ago(30 * 60));
  Sample("other", 9, Ago(10 * 60));
  Sample("value", 0, At("1999-01-01T00:00:00Z"));
  const std::string base = "/api/v1/metrics/" + sensor_;
  const std::pair<std::string, std::vector<double>> cases[] = {
      {"?channel=value", {3}},
      {"?hours=3&channel=value", {2, 3}},
      {"?hours=%203abc&channel=value", {2, 3}},
      {"?hours=0&channel=value", {3}},
      {"?hours=-5&channel=value", {3}},
      {"?hours=many&channel=value", {3}},
      {"?hours=6", {1, 2, 3, 9}},
      {"?hours=99999999999999999999999999&channel=value", {0, 1, 2, 3}},
      {"?hours=9223372036854775807&channel=value", {0, 1, 2, 3}},
  };
  for (const auto& [query, want] : cases) {
    SCOPED_TRACE(query);
    Reply r = Call("GET", base + query, Secret(tenant_a_));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Values(r), want);
  }
  Reply r = Call("GET", "/api/v2/metrics/" + sensor_ + "?hours=3", Bearer(tenant_a_, "viewer"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Values(r), (std::vector<double>{2, 3, 9}));
}

TEST_F(MetricRoutesTest, LatestIsTheNewestSampleOfTheLastDay) {
  const std::string latest = "/api/v1/metrics/" + sensor_ + "/latest";
  Sample("value", 1, Ago(25 * 3600));
  Reply r = Call("GET", latest, Secret(tenant_a_));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.error(), "no metrics found");

  Sample("value", 2, Ago(3 * 3600));
  Sample("value", 3, Ago(10 * 60));
  Sample("value", 4, Ago(20 * 60));
  Sample("errors", 7, Ago(60));
  r = Call("GET", latest + "?channel=value", Secret(tenant_a_));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["value"], 3);
  EXPECT_EQ(r.json()["channel"], "value");
  r = Call("GET", "/api/v2/metrics/" + sensor_ + "/latest", Bearer(tenant_a_, "viewer"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["value"], 7);
  EXPECT_EQ(r.json()["channel"], "errors");
  r = Call("GET", latest + "?channel=nothing", Secret(tenant_a_));
  EXPECT_EQ(r.status, 404);
}

TEST_F(MetricRoutesTest, OnlyTheTenantsOwnSensors) {
  Sample("value", 1, Ago(60));
  const std::string paths[] = {
      "/api/sensors/" + sensor_ + "/metrics",
      "/api/v1/metrics/" + sensor_,
      "/api/v1/metrics/" + sensor_ + "/latest",
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    for (const Headers& h : {Secret(tenant_b_), APIKey(tenant_b_)}) {
      Reply r = Call("GET", path, h);
      EXPECT_EQ(r.status, 404) << r.body;
      EXPECT_EQ(r.error(), "MetricQuery: db: not authorized");
    }
    EXPECT_EQ(Call("GET", path, Secret(tenant_a_)).status, 200);
  }
  Reply r = Call("GET", "/api/v2/metrics/" + sensor_ + "/latest", Bearer(tenant_b_, "admin"));
  EXPECT_EQ(r.status, 404);
  r = Call("GET", "/api/v1/metrics/not-a-sensor/latest", Secret(tenant_a_));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "invalid sensor id: must be a UUID");
  r = Call("GET", "/api/v1/metrics/" + NewUUID(), Secret(tenant_a_));
  EXPECT_EQ(r.status, 404);
}

}  // namespace
}  // namespace bc::control::testing
