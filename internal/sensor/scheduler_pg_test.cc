// Single-box delivery: what a check result writes into the database.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/uuid.h"
#include "db/devices.h"
#include "db/sensors.h"
#include "db/store_fixture.h"
#include "sensor/metric_insert.h"
#include "sensor/registry.h"
#include "sensor/scheduler.h"
#include "base/testing/manual_loop.h"

namespace bc::sensor {
namespace {

using namespace std::chrono_literals;

std::mutex g_log_mu;
std::vector<std::string> g_logs;
void Capture(std::string_view l) {
  std::lock_guard lk(g_log_mu);
  g_logs.emplace_back(l);
}

// A plugin that returns whatever result its target names.
class Scripted final : public Plugin {
 public:
  static std::map<std::string, Result>& Results() {
    static auto* m = new std::map<std::string, Result>();
    return *m;
  }
  StatusOr<Result> Check(const Context&, const std::string& target, const Params&) override {
    return Results().at(target);
  }
  std::string Name() const override { return "scripted-db"; }
};

class StoreDeliveryTest : public db::StoreTest {
 protected:
  void SetUp() override {
    db::StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    static std::once_flag once;
    std::call_once(once, [] { Register(std::make_unique<Scripted>()); });
    auto dev = db::DeviceCreate(*db_, ctx_, tenant_a_, "d", "10.7.0.1", std::nullopt,
                                std::nullopt, RawJson{});
    ASSERT_TRUE(dev) << dev.error().Message();
    device_ = dev->id;
    {
      std::lock_guard lk(g_log_mu);
      g_logs.clear();
    }
    SetLogSink(&Capture);
  }
  void TearDown() override {
    SetLogSink(nullptr);
    db::StoreTest::TearDown();
  }

  std::string NewSensor() {
    auto s = db::SensorCreate(*db_, ctx_, tenant_a_, device_, "s", "scripted-db", RawJson{}, "");
    EXPECT_TRUE(s) << s.error().Message();
    return s.value_or("");
  }

  // Runs one check of `sensor_id` whose plugin gives `r`, in database mode.
  void RunOnce(const std::string& sensor_id, const Result& r) {
    const std::string target = "t-" + sensor_id;
    Scripted::Results()[target] = r;
    bc::testing::ManualLoop loop;
    SchedulerOptions o;
    o.loop = &loop;
    o.first_run_delay = [](const std::string&, std::chrono::nanoseconds) {
      return std::chrono::nanoseconds(0);
    };
    Scheduler s(db_.get(), 60s, o);
    CheckConfig c;
    c.sensor_id = sensor_id;
    c.plugin = "scripted-db";
    c.target = target;
    s.Register(c);
    s.Start(Context::Background());
    for (int i = 0; i < 10000 && s.Stats().finished < 1; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(s.Stats().finished, 1u);
    s.Stop();
  }

  // "channel|value|unit" of every row of the sensor, by channel.
  std::vector<std::string> Rows(const std::string& sensor_id) {
    auto rows = Sql(
        "SELECT channel || '|' || value::text || '|' || coalesce(unit, '<null>') "
        "FROM metrics WHERE sensor_id = $1 ORDER BY channel",
        sensor_id);
    std::vector<std::string> out;
    for (int i = 0; i < rows.size(); ++i) out.emplace_back(rows.Value(i, 0));
    return out;
  }
  std::string SensorField(const std::string& col, const std::string& id) {
    return Text("SELECT coalesce(" + col + "::text, '<null>') FROM sensors WHERE id = $1", id);
  }
  int LogCount(std::string_view needle) {
    std::lock_guard lk(g_log_mu);
    int n = 0;
    for (auto& l : g_logs) n += l.find(needle) != std::string::npos;
    return n;
  }

  std::string device_;
};

TEST_F(StoreDeliveryTest, ValueAndChannelsBecomeRowsAndStatusRollsUp) {
  auto id = NewSensor();
  RunOnce(id, Result{12.5, "ms", "ok", "fine", {{"value", 99}, {"loss", 5}, {"", 7}}});
  // The entry named "value" is not written twice; channels carry no unit.
  EXPECT_EQ(Rows(id), (std::vector<std::string>{"loss|5|", "value|12.5|ms"}));
  EXPECT_EQ(SensorField("status", id), "ok");
  EXPECT_EQ(SensorField("message", id), "fine");
  EXPECT_EQ(Text("SELECT status FROM devices WHERE id = $1", device_), "up");
  // Stamped with the time of the write.
  EXPECT_EQ(Count("SELECT count(*) FROM metrics WHERE sensor_id = $1 "
                  "AND time > now() - interval '1 minute' AND time <= now()",
                  id),
            2);
}

TEST_F(StoreDeliveryTest, UnknownZeroWritesNoRowButTheStatus) {
  auto id = NewSensor();
  RunOnce(id, Result{0, "", "unknown", "pushsensor: awaiting external push", {}});
  EXPECT_TRUE(Rows(id).empty());
  EXPECT_EQ(SensorField("status", id), "unknown");
  EXPECT_EQ(SensorField("message", id), "pushsensor: awaiting external push");
  EXPECT_EQ(Text("SELECT status FROM devices WHERE id = $1", device_), "unknown");

  // "unknown" with a value other than 0 is written, with its empty unit as
  // an empty text.
  RunOnce(id, Result{3, "", "unknown", "odd", {}});
  EXPECT_EQ(Rows(id), (std::vector<std::string>{"value|3|"}));
}

TEST_F(StoreDeliveryTest, EmptyStatusLeavesTheSensorAlone) {
  auto id = NewSensor();
  RunOnce(id, Result{1, "ms", "crit", "down", {}});
  RunOnce(id, Result{2, "ms", "", "ignored", {}});
  EXPECT_EQ(Rows(id), (std::vector<std::string>{"value|1|ms", "value|2|ms"}));
  EXPECT_EQ(SensorField("status", id), "crit");
  EXPECT_EQ(SensorField("message", id), "down");
  EXPECT_EQ(Text("SELECT status FROM devices WHERE id = $1", device_), "down");
}

TEST_F(StoreDeliveryTest, FailedWritesAreLoggedAndDoNotStopTheOthers) {
  // A sensor id that is not a UUID: every write fails, each is logged.
  RunOnce("not-a-uuid", Result{1, "ms", "ok", "m", {{"loss", 0}}});
  EXPECT_EQ(LogCount("[scheduler] MetricInsert sensor=not-a-uuid: MetricInsert: "), 1);
  EXPECT_EQ(LogCount("[scheduler] MetricInsert channel=loss sensor=not-a-uuid: MetricInsert: "),
            1);
  EXPECT_EQ(LogCount("[scheduler] SensorStatusUpdateByID sensor=not-a-uuid: "
                     "SensorStatusUpdateByID: "),
            1);
  // A sensor that does not exist: rows are stored, the status update fails.
  const std::string ghost = NewUUID();
  RunOnce(ghost, Result{4, "ms", "ok", "m", {}});
  EXPECT_EQ(Rows(ghost), (std::vector<std::string>{"value|4|ms"}));
  EXPECT_EQ(LogCount("[scheduler] SensorStatusUpdateByID sensor=" + ghost +
                     ": SensorStatusUpdateByID: db: record not found"),
            1);
}

TEST_F(StoreDeliveryTest, MetricInsertResultCodes) {
  auto id = NewSensor();
  EXPECT_TRUE(MetricInsert(ctx_, *db_, id, "value", "", 1.5));
  auto empty = MetricInsert(ctx_, *db_, id, "", "ms", 1);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "MetricInsert: procedure returned code 1003");
  auto bad = MetricInsert(ctx_, *db_, "x", "value", "", 1);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("MetricInsert: ")) << bad.error().Message();
  EXPECT_EQ(Rows(id), (std::vector<std::string>{"value|1.5|"}));
}

}  // namespace
}  // namespace bc::sensor
