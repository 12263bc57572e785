// The SLA query against a real database, before and after the hourly
// roll-up has taken over the whole hours of the range.
#include <map>

#include <gtest/gtest.h>

#include "reports/report_fixture.h"
#include "reports/sla.h"

namespace bc::reports {
namespace {

using testing::At;
using testing::Plus;

class SLATest : public testing::ReportStoreTest {};

TEST_F(SLATest, AvailabilityTable) {
  const TimeRange range{At("2024-05-01T10:20:00Z"), At("2024-05-01T14:20:00Z")};  // 240 min
  const std::string dev = Device(tenant_a_, "edge router");
  struct Case {
    const char* name;
    int interval;
    double availability;
    int64_t downtime_secs;
  } cases[] = {
      {"no samples", 60, 0, 14400},
      {"all up", 60, 100, 0},
      {"gap of an hour", 60, 75, 3600},
      {"gap in maintenance", 60, 87.5, 1800},  // a maintenance window changes nothing
      {"three rows per sample", 60, 100, 0},
      {"interval zero", 0, 50, 7200},
      {"five minutes", 300, 50, 7200},
  };
  std::map<std::string, std::string> ids;
  for (const auto& c : cases) ids[c.name] = Sensor(tenant_a_, dev, c.name, c.interval);

  Samples(ids["all up"], range.from, range.to, 60);
  // A gap from 11:30 to 12:30; rows just outside the range do not count.
  Samples(ids["gap of an hour"], range.from, At("2024-05-01T11:30:00Z"), 60);
  Samples(ids["gap of an hour"], At("2024-05-01T12:30:00Z"), range.to, 60);
  Samples(ids["gap of an hour"], Plus(range.from, -1), range.from, 1);
  Samples(ids["gap of an hour"], range.to, Plus(range.to, 1), 1);
  Samples(ids["gap in maintenance"], range.from, At("2024-05-01T12:00:00Z"), 60);
  Samples(ids["gap in maintenance"], At("2024-05-01T12:30:00Z"), range.to, 60);
  Sql("INSERT INTO maintenance_windows (tenant_id, sensor_id, name, starts_at, ends_at) "
      "VALUES ($1, $2, 'patching', '2024-05-01T11:55:00Z', '2024-05-01T12:35:00Z')",
      tenant_a_, ids["gap in maintenance"]);
  // A measurement every 3 minutes with two channels besides its main value.
  for (const char* ch : {"value", "rx", "tx"}) {
    Samples(ids["three rows per sample"], range.from, range.to, 180, ch);
  }
  Samples(ids["interval zero"], range.from, range.to, 120);
  Samples(ids["five minutes"], range.from, range.to, 600);

  auto check = [&](const char* stage) {
    auto got = SLAQuerySensors(ctx_, db_->pool(), tenant_a_, dev, range);
    ASSERT_TRUE(got) << stage << ": " << got.error().Message();
    ASSERT_EQ(got->size(), std::size(cases)) << stage;
    std::map<std::string, SLASensorSummary> by_name;
    for (const auto& s : *got) by_name[s.name] = s;
    for (const auto& c : cases) {
      const auto& s = by_name[c.name];
      EXPECT_EQ(s.sensor_id, ids[c.name]);
      EXPECT_DOUBLE_EQ(s.availability, c.availability) << stage << ": " << c.name;
      EXPECT_EQ(s.downtime, std::chrono::seconds(c.downtime_secs)) << stage << ": " << c.name;
    }
  };
  check("raw rows");
  RollUp(At("2024-05-01T20:00:00Z"));
  check("rolled up");
  // The whole hours now come from the roll-up alone: without their raw rows
  // (as after the raw table's retention) the figures stay; the partial hours
  // at both ends still come from the raw rows.
  Sql("DELETE FROM metrics WHERE time >= '2024-05-01T11:00:00Z' AND time < '2024-05-01T14:00:00Z'");
  check("raw whole hours gone");
}

TEST_F(SLATest, TenantsIdsAndRanges) {
  const TimeRange range{At("2024-05-01T00:00:00Z"), At("2024-05-02T00:00:00Z")};
  const std::string dev = Device(tenant_a_, "core");
  Sensor(tenant_a_, dev, "ping");

  // Another tenant sees no sensors of this device.
  auto other = SLAQuerySensors(ctx_, db_->pool(), tenant_b_, dev, range);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());

  auto bad_id = SLAQuerySensors(ctx_, db_->pool(), tenant_a_, "not-a-uuid", range);
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error().Message().rfind("query sensors: ", 0), 0u) << bad_id.error().Message();

  auto reversed = SLAQuerySensors(ctx_, db_->pool(), tenant_a_, dev, {range.to, range.from});
  ASSERT_FALSE(reversed);
  EXPECT_EQ(reversed.error().Message(), "invalid time range: from must be before to");
}

}  // namespace
}  // namespace bc::reports
