// Rows stored late, for hours that the hourly roll-up has already passed (an
// agent replaying its buffer, a back-dated batch): the SLA and top-N reports
// count them at once, and still after the next hourly run.
#include <map>

#include <gtest/gtest.h>

#include "reports/report_fixture.h"
#include "reports/sla.h"
#include "reports/topn.h"

namespace bc::reports {
namespace {

using testing::At;
using testing::Plus;

class LateRowsTest : public testing::ReportStoreTest {
 protected:
  std::map<std::string, double> Ranked(TopNMetric metric, const TimeRange& range) {
    auto got = TopNQuery(ctx_, db_->pool(), tenant_a_, metric, 100, range);
    EXPECT_TRUE(got) << got.error().Message();
    std::map<std::string, double> out;
    if (got) {
      for (const auto& r : *got) out[r.sensor_name] = r.value;
    }
    return out;
  }
};

TEST_F(LateRowsTest, ReportsCountRowsStoredForHoursAlreadyRolledUp) {
  const Time now = At("2024-05-01T12:00:00Z");
  RollUp(now);
  ASSERT_TRUE(Watermark().Equal(At("2024-05-01T11:00:00Z")));

  struct Case {
    const char* name;
    Time hour;  // the hour that receives its rows late
  } cases[] = {
      {"six hours late", At("2024-05-01T06:00:00Z")},  // older than any refresh window
      {"two hours late", At("2024-05-01T10:00:00Z")},  // inside the next run's window
  };
  struct Stored {
    std::string device, up, rtt;
  };
  std::map<std::string, Stored> stored;
  for (const auto& c : cases) {
    Stored& s = stored[c.name];
    s.device = Device(tenant_a_, c.name);
    s.up = Sensor(tenant_a_, s.device, std::string(c.name) + " up");
    s.rtt = Sensor(tenant_a_, s.device, std::string(c.name) + " rtt");
    // A measurement a minute for the whole hour, written now.
    Samples(s.up, c.hour, Plus(c.hour, 3600), 60);
    Samples(s.rtt, c.hour, Plus(c.hour, 3600), 60, "rtt", 20);
  }

  auto check = [&](const char* stage) {
    for (const auto& c : cases) {
      const Stored& s = stored[c.name];
      // The whole hour (60 of 60 expected), and the same hour inside a range
      // with partial ends (60 of 120).
      const struct {
        TimeRange range;
        double availability;
      } ranges[] = {{{c.hour, Plus(c.hour, 3600)}, 100},
                    {{Plus(c.hour, -1800), Plus(c.hour, 5400)}, 50}};
      for (const auto& r : ranges) {
        auto sla = SLAQuerySensors(ctx_, db_->pool(), tenant_a_, s.device, r.range);
        ASSERT_TRUE(sla) << stage << ": " << sla.error().Message();
        ASSERT_EQ(sla->size(), 2u);
        for (const auto& sensor : *sla) {
          EXPECT_DOUBLE_EQ(sensor.availability, r.availability) << stage << ": " << sensor.name;
        }
      }
      const TimeRange hour{c.hour, Plus(c.hour, 3600)};
      auto downtime = Ranked(TopNMetric::kDowntime, hour);
      EXPECT_EQ(downtime[std::string(c.name) + " up"], 0) << stage << ": " << c.name;
      auto latency = Ranked(TopNMetric::kLatency, hour);
      EXPECT_EQ(latency[std::string(c.name) + " rtt"], 20) << stage << ": " << c.name;
    }
  };
  check("before the next hourly run");
  RollUp(Plus(now, 3600));
  check("after the next hourly run");
  RollUp(Plus(now, 24 * 3600));
  check("a day later");
}

}  // namespace
}  // namespace bc::reports
