#include "ingest/intake.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/uuid.h"
#include "ingest/test_fixture.h"
#include "ingest/ws_hub.h"

namespace bc::ingest {
namespace {

using testing::IngestStoreTest;

class IntakeTest : public IngestStoreTest {
 protected:
  models::MetricPoint Point(const std::string& sensor, double value, const std::string& status) {
    models::MetricPoint p;
    p.sensor_id = sensor;
    p.value = value;
    p.status = status;
    p.timestamp = Time{1'700'000'000, 0, 0};
    return p;
  }
  IngestRow Row(const std::string& sensor, const std::string& channel, double value,
                std::optional<std::string> status = std::nullopt) {
    return {sensor, channel, value, std::nullopt, Time{1'700'000'000, 0, 0}, status, std::nullopt};
  }
  // Every message queued for the browser, as (sensor, value, status).
  struct Seen {
    std::string sensor;
    double value;
    std::string status;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> Drain(WSClient& browser) {
    std::vector<Seen> out;
    bool closed = false;
    while (browser.Queued() > 0) {
      auto j = nlohmann::json::parse(*browser.Next(&closed));
      EXPECT_EQ(j["type"], "metric");
      out.push_back({j["sensorID"], j["value"], j["status"]});
    }
    return out;
  }
};

// Points: each stored main value goes to its own tenant's browsers in order;
// a point that is not stored goes nowhere.
TEST_F(IntakeTest, StoredPointsReachTheirTenantsBrowsersInOrder) {
  WSHub hub;
  auto browser_a = hub.Register(tenant_a_);
  auto browser_b = hub.Register(tenant_b_);
  auto a1 = Point(sensor_a_, 1.5, "warn");
  a1.channels = {{"loss", 0.25}};
  auto b = Point(sensor_b_, 2.5, "");
  auto bad = Point(sensor_a_, std::numeric_limits<double>::quiet_NaN(), "crit");
  auto a2 = Point(sensor_a_, 3.5, "ok");

  auto results = Intake(*db_, &hub).Store(ctx_, {&a1, &b, &bad, &a2});
  ASSERT_EQ(results.size(), 4u);
  EXPECT_FALSE(results[0].err);
  EXPECT_TRUE(results[2].err);
  EXPECT_EQ(Drain(*browser_a),
            (std::vector<Seen>{{sensor_a_, 1.5, "warn"}, {sensor_a_, 3.5, "ok"}}));
  EXPECT_EQ(Drain(*browser_b), (std::vector<Seen>{{sensor_b_, 2.5, ""}}));
  EXPECT_EQ(SensorStatus(sensor_a_), "ok");

  // The same in steps; without a hub nothing is sent and the points are
  // stored all the same.
  auto a3 = Point(sensor_a_, 4.5, "crit");
  StoredSamples stored = Intake(*db_, &hub).StoreSamples(ctx_, {&a3});
  EXPECT_EQ(browser_a->Queued(), 0u);  // not before Announce
  Intake(*db_, &hub).Announce(a3, stored.results[0]);
  EXPECT_EQ(Drain(*browser_a), (std::vector<Seen>{{sensor_a_, 4.5, "crit"}}));
  auto a4 = Point(sensor_a_, 5.5, "");
  EXPECT_FALSE(Intake(*db_, nullptr).Store(ctx_, {&a4})[0].err);
  EXPECT_EQ(Samples(sensor_a_), 5);  // a1 with its channel, a2, a3, a4
}

// Rows: only main values are announced, with the row's status; a batch the
// tenant check refuses stores and announces nothing.
TEST_F(IntakeTest, StoredRowsAnnounceTheirMainValuesAndARefusedBatchNothing) {
  WSHub hub;
  auto browser_a = hub.Register(tenant_a_);
  auto browser_b = hub.Register(tenant_b_);
  auto store = [&](const std::string* tenant, const std::vector<IngestRow>& rows) {
    std::vector<SampleRow> samples;
    std::vector<std::string> ids;
    for (const IngestRow& r : rows) {
      samples.push_back({r.sensor_id, r.channel, r.value, r.unit, r.time});
      if (std::find(ids.begin(), ids.end(), r.sensor_id) == ids.end()) ids.push_back(r.sensor_id);
    }
    auto out = Intake(*db_, &hub).StoreRows(ctx_, tenant, ids, rows, samples, {});
    EXPECT_TRUE(out) << out.error().Message();
    return out.value_or(BatchOutcome{});
  };

  auto done = store(&tenant_a_, {Row(sensor_a_, "value", 1, "warn"), Row(sensor_a_, "loss", 2),
                                 Row(sensor_a_, "value", 3)});
  EXPECT_FALSE(done.refused);
  EXPECT_EQ(Drain(*browser_a),
            (std::vector<Seen>{{sensor_a_, 1, "warn"}, {sensor_a_, 3, ""}}));

  auto refused = store(&tenant_a_, {Row(sensor_a_, "value", 4), Row(sensor_b_, "value", 5)});
  EXPECT_EQ(refused.refused, std::optional<size_t>(1));
  EXPECT_EQ(browser_a->Queued(), 0u);
  EXPECT_EQ(browser_b->Queued(), 0u);
  EXPECT_EQ(Samples(sensor_a_), 3);
}

}  // namespace
}  // namespace bc::ingest
