// The three top-N rankings against a real database.
#include <gtest/gtest.h>

#include "reports/report_fixture.h"
#include "reports/topn.h"

namespace bc::reports {
namespace {

using testing::At;
using testing::Plus;

class TopNTest : public testing::ReportStoreTest {
 protected:
  struct Want {
    std::string name;
    double value;
  };
  void Expect(const StatusOr<std::vector<TopNRow>>& got, const std::vector<Want>& want,
              const std::string& what) {
    ASSERT_TRUE(got) << what << ": " << got.error().Message();
    ASSERT_EQ(got->size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ((*got)[i].sensor_name, want[i].name) << what << " #" << i;
      EXPECT_DOUBLE_EQ((*got)[i].value, want[i].value) << what << " #" << i;
    }
  }
};

TEST_F(TopNTest, DowntimeOrderTiesAndLimit) {
  const TimeRange range{At("2024-05-01T00:00:00Z"), At("2024-05-01T04:00:00Z")};  // 240 min
  const std::string gw = Device(tenant_a_, "gateway");
  const std::string sw = Device(tenant_a_, "switch");
  Samples(Sensor(tenant_a_, gw, "alpha"), range.from, range.to, 60);    // 0 %
  Samples(Sensor(tenant_a_, gw, "beta"), range.from, range.to, 120);    // 50 %
  Samples(Sensor(tenant_a_, sw, "Zeta"), range.from, range.to, 120);    // 50 %
  Sensor(tenant_a_, sw, "silent");                                      // 100 %
  Samples(Sensor(tenant_a_, sw, "third"), range.from, Plus(range.from, 160 * 60), 60);  // 33.33 %
  Sensor(tenant_b_, Device(tenant_b_, "elsewhere"), "other tenant");

  const std::vector<Want> all = {
      {"silent", 100}, {"Zeta", 50}, {"beta", 50}, {"third", 33.33}, {"alpha", 0}};
  Expect(TopNQuery(ctx_, db_->pool(), tenant_a_, TopNMetric::kDowntime, 10, range), all,
         "fewer sensors than n");
  // The cut keeps the best rows, ties decided by name in byte order.
  Expect(TopNQuery(ctx_, db_->pool(), tenant_a_, TopNMetric::kDowntime, 2, range),
         {all[0], all[1]}, "limit 2");
  Expect(TopNQuery(ctx_, db_->pool(), tenant_a_, TopNMetric::kDowntime, 0, range), all,
         "limit 0 gives 10");

  auto got = TopNQuery(ctx_, db_->pool(), tenant_a_, TopNMetric::kDowntime, 10, range);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[1].device_name, "switch");
  EXPECT_EQ((*got)[2].device_name, "gateway");

  RollUp(At("2024-05-01T12:00:00Z"));
  Expect(TopNQuery(ctx_, db_->pool(), tenant_a_, TopNMetric::kDowntime, 10, range), all,
         "rolled up");
}

TEST_F(TopNTest, LatencyChannelsAveragedAsOneSeries) {
  const TimeRange range{At("2024-05-01T00:30:00Z"), At("2024-05-01T03:30:00Z")};
  const Time from = At("2024-05-01T00:00:00Z"), to = At("2024-05-01T04:00:00Z");
  const std::string dev = Device(tenant_a_, "edge");
  const std::string rtt = Sensor(tenant_a_, dev, "rtt only");
  Samples(rtt, from, to, 120, "rtt", 10);
  Samples(rtt, Plus(from, 60), to, 120, "rtt", 20);
  const std::string both = Sensor(tenant_a_, dev, "both channels");
  Samples(both, from, to, 60, "latency", 30);
  Samples(both, from, to, 60, "rtt", 60);
  Samples(Sensor(tenant_a_, dev, "response"), from, to, 60, "response_time_ms", 12.25);
  Samples(Sensor(tenant_a_, dev, "avg"), from, to, 60, "avg_ms", 100.04);
  Samples(Sensor(tenant_a_, dev, "other name"), from, to, 60, "ping_ms", 500);
  Samples(Sensor(tenant_a_, dev, "outside range"), Plus(range.to, 60), to, 60, "rtt", 900);

  const std::vector<Want> want = {
      {"avg", 100.0}, {"both channels", 45.0}, {"rtt only", 15.0}, {"response", 12.3}};
  Expect(TopNQuery(ctx_, db_->pool(), tenant_a_, TopNMetric::kLatency, 10, range), want, "raw");
  Expect(TopNQuery(ctx_, db_->pool(), tenant_a_, TopNMetric::kLatency, 2, range),
         {want[0], want[1]}, "limit 2");
  RollUp(At("2024-05-01T12:00:00Z"));
  Expect(TopNQuery(ctx_, db_->pool(), tenant_a_, TopNMetric::kLatency, 10, range), want,
         "rolled up");
}

TEST_F(TopNTest, AlertsCountTestAlertsToo) {
  const TimeRange range{At("2024-05-01T00:00:00Z"), At("2024-05-02T00:00:00Z")};
  const std::string dev = Device(tenant_a_, "edge");
  const std::string beta = Sensor(tenant_a_, dev, "beta");
  const std::string alpha = Sensor(tenant_a_, dev, "alpha");
  const std::string gamma = Sensor(tenant_a_, dev, "gamma");
  Sensor(tenant_a_, dev, "quiet");
  for (int i = 0; i < 3; ++i) Alert(tenant_a_, beta, Plus(range.from, 3600 * (i + 1)));
  Alert(tenant_a_, alpha, Plus(range.from, 10));
  Alert(tenant_a_, alpha, Plus(range.from, 20));
  Alert(tenant_a_, alpha, Plus(range.from, 30), "critical", /*is_test=*/true);
  Alert(tenant_a_, alpha, range.to);  // outside: `to` is exclusive
  Alert(tenant_a_, gamma, range.from);

  Expect(TopNQuery(ctx_, db_->pool(), tenant_a_, TopNMetric::kAlerts, 10, range),
         {{"alpha", 3}, {"beta", 3}, {"gamma", 1}}, "alerts");
  Expect(TopNQuery(ctx_, db_->pool(), tenant_b_, TopNMetric::kAlerts, 10, range), {},
         "other tenant");

  auto reversed =
      TopNQuery(ctx_, db_->pool(), tenant_a_, TopNMetric::kAlerts, 10, {range.to, range.from});
  ASSERT_FALSE(reversed);
  EXPECT_EQ(reversed.error().Message(), "invalid time range: from must be before to");
}

}  // namespace
}  // namespace bc::reports
