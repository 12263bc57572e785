// The alert engine against the throwaway PostgreSQL: rules and values, the
// alert lifecycle, restarts, dependency suppression, maintenance windows and
// two engines on one database.
#include "alerting/engine.h"

#include "alerting/windows.h"

#include <mutex>

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "base/testing/manual_loop.h"
#include "db/alert_rules.h"
#include "db/alerts.h"
#include "db/devices.h"
#include "db/maintenance.h"
#include "db/sensors.h"
#include "db/store_fixture.h"

namespace bc::alerting {
namespace {

using namespace std::chrono;
using bc::testing::LogCapture;
using bc::testing::ManualLoop;

// What went out through the two seams.
struct Recorder : AlertAnnouncer, AlertDelivery {
  void AnnounceAlert(const AlertAnnouncement& a) override {
    std::lock_guard lk(mu);
    announced.push_back(a);
  }
  void Opened(const Context&, const AlertOpened& a) override {
    std::lock_guard lk(mu);
    opened.push_back(a);
  }
  void Resolved(const Context&, const AlertResolved& a) override {
    std::lock_guard lk(mu);
    resolved.push_back(a);
  }
  std::mutex mu;
  std::vector<AlertAnnouncement> announced;
  std::vector<AlertOpened> opened;
  std::vector<AlertResolved> resolved;
};

class EngineTest : public db::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    device_ = Device("core", "10.0.0.1");
  }

  std::unique_ptr<AlertEngine> NewEngine(db::DB* db, std::shared_ptr<Recorder> rec) {
    AlertEngineOptions o;
    o.loop = &loop_;
    o.poll = [] { return seconds(30); };
    o.wall_clock = [this] { return wall_; };
    o.cron_zone = "UTC";
    auto e = std::make_unique<AlertEngine>(db, o);
    e->SetAnnouncer(rec);
    e->SetDelivery(rec);
    return e;
  }
  AlertEngine& Engine() {
    if (!engine_) engine_ = NewEngine(db_.get(), rec_);
    return *engine_;
  }
  PassStats Pass() {
    auto st = Engine().Evaluate(ctx_);
    EXPECT_TRUE(st.scanned);
    return st;
  }

  std::string Device(const std::string& name, const std::string& address,
                     const std::string& tenant = "") {
    auto r = db::DeviceCreate(*db_, ctx_, tenant.empty() ? tenant_a_ : tenant, name, address,
                              std::nullopt, std::nullopt, RawJson{});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? r->id : "";
  }
  std::string Sensor(const std::string& name, const std::string& config = "",
                     const std::string& type = "ping", const std::string& device = "") {
    auto r = db::SensorCreate(*db_, ctx_, tenant_a_, device.empty() ? device_ : device, name,
                              type, RawJson{config}, "");
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or("");
  }
  void Sample(const std::string& sensor, double value, const std::string& age = "10 seconds",
              const std::string& channel = "value") {
    Sql("INSERT INTO metrics (time, sensor_id, channel, value) "
        "VALUES (now() - $3::interval, $1, $4, $2)",
        sensor, value, age, channel);
  }
  void Status(const std::string& sensor, const std::string& status) {
    Sql("UPDATE sensors SET status = $2 WHERE id = $1", sensor, status);
  }
  std::string Rule(const std::string& sensor, const std::string& cond, double threshold,
                   const std::string& severity, std::optional<std::string> message = {}) {
    auto r = db::AlertRuleCreate(*db_, ctx_, tenant_a_, sensor, cond, threshold, severity,
                                 message);
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or("");
  }
  long OpenRows(const std::string& sensor) {
    return Count("SELECT count(*) FROM alerts WHERE sensor_id = $1 AND resolved_at IS NULL",
                 sensor);
  }
  std::string Window(std::optional<std::string> device, std::optional<std::string> sensor,
                     seconds from, seconds to, std::optional<std::string> cron = {}) {
    db::MaintenanceWindow w;
    w.tenant_id = tenant_a_;
    w.device_id = std::move(device);
    w.sensor_id = std::move(sensor);
    w.name = "w";
    const int64_t now = Time::Now().UnixNano();
    w.starts_at = Time::FromUnixNano(now + from.count() * 1000000000LL);
    w.ends_at = Time::FromUnixNano(now + to.count() * 1000000000LL);
    w.recurring_cron = std::move(cron);
    auto id = db::MaintenanceCreate(*db_, ctx_, w);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or("");
  }

  ManualLoop loop_;
  system_clock::time_point wall_ = system_clock::now();
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::unique_ptr<AlertEngine> engine_;
  std::string device_;
};

// One pass over a table of sensors: which rule fires, with which severity
// and which message.
TEST_F(EngineTest, RulesAndValues) {
  struct Case {
    const char* name;
    std::string config;
    std::string type = "ping";
    std::vector<std::tuple<std::string, double, std::string, std::optional<std::string>>> rules;
    std::optional<double> value;  // a sample 10 s old
    std::string status = "ok";
    // Expected alert; severity empty: none.
    std::string severity;
    std::string message;
    double threshold = 0;
    bool stored_rule = false;
  };
  std::vector<Case> cases = {
      {"critical over warning", "", "ping",
       {{"gt", 80, "warning", {}}, {"gt", 90, "critical", {}}}, 95, "ok", "critical",
       "core / critical over warning: value=95 gt threshold=90", 90, true},
      {"warning between", "", "ping", {{"gt", 80, "warning", {}}, {"gt", 90, "critical", {}}},
       85, "ok", "warning", "core / warning between: value=85 gt threshold=80", 80, true},
      {"nothing below", "", "ping", {{"gt", 80, "warning", {}}}, 10},
      {"four digits", "", "ping", {{"lt", 0.5, "info", {}}}, 0.000123456, "ok", "info",
       "core / four digits: value=0.0001235 lt threshold=0.5", 0.5, true},
      {"exponent form", "", "ping", {{"gte", 10000, "error", {}}}, 123456.789, "ok", "error",
       "core / exponent form: value=1.235e+05 gte threshold=1e+04", 10000, true},
      {"rule message replaces the text", "", "ping", {{"gt", 1, "warning", "disk full"}}, 2,
       "ok", "warning", "disk full", 1, true},
      {"configuration threshold", R"({"warn_threshold":"70"})", "ping", {}, 71, "ok", "warning",
       "core / configuration threshold: value=71 gt threshold=70", 70},
      {"down without samples", "", "ping", {}, std::nullopt, "crit", "error",
       "core / down without samples is down (no response)", 0},
      {"stale sample is no value", "", "ping", {{"gt", 1, "warning", {}}}, std::nullopt},
      {"push placeholder never fires", "", "pushsensor", {{"lt", 1, "critical", {}}}, 0,
       "unknown"},
      {"pushed channel fires", "", "pushsensor", {{"gt", 40, "warning", {}}}, std::nullopt,
       "unknown", "warning", "core / pushed channel fires: value=42 gt threshold=40", 40, true},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    const std::string s = Sensor(c.name, c.config, c.type);
    ids.push_back(s);
    for (const auto& [cond, th, sev, msg] : c.rules) Rule(s, cond, th, sev, msg);
    if (c.value) Sample(s, *c.value);
    if (std::string(c.name) == "stale sample is no value") Sample(s, 5, "6 minutes");
    if (c.type == "pushsensor") Sample(s, 42, "40 seconds", "temp");
    Status(s, c.status);
  }
  Pass();
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto rows = Sql("SELECT severity, message, threshold, rule_id IS NOT NULL, status "
                    "FROM alerts WHERE sensor_id = $1",
                    ids[i]);
    if (c.severity.empty()) {
      EXPECT_EQ(rows.size(), 0) << c.name;
      continue;
    }
    ASSERT_EQ(rows.size(), 1) << c.name;
    EXPECT_EQ(rows.Value(0, 0), c.severity) << c.name;
    EXPECT_EQ(rows.Value(0, 1), c.message) << c.name;
    EXPECT_EQ(std::stod(std::string(rows.Value(0, 2))), c.threshold) << c.name;
    EXPECT_EQ(rows.Value(0, 3), c.stored_rule ? "t" : "f") << c.name;
    EXPECT_EQ(rows.Value(0, 4), "active") << c.name;
  }
}

TEST_F(EngineTest, LifecycleOpensOnceAndResolvesWithRecovery) {
  const std::string s = Sensor("cpu");
  const std::string rule = Rule(s, "gt", 80, "warning");
  Sample(s, 90, "20 seconds");
  auto st = Pass();
  EXPECT_EQ(st.opened, 1u);
  auto id = Engine().OpenAlertOf(s);
  ASSERT_TRUE(id);
  ASSERT_EQ(rec_->announced.size(), 1u);
  const auto& a = rec_->announced[0];
  EXPECT_EQ(a.tenant_id, tenant_a_);
  EXPECT_EQ(a.alert_id, *id);
  EXPECT_EQ(a.device_id, device_);
  EXPECT_FALSE(a.suppressed);
  ASSERT_EQ(rec_->opened.size(), 1u);
  const auto& o = rec_->opened[0];
  EXPECT_EQ(o.rule_id, rule);
  EXPECT_EQ(o.sensor_name, "cpu");
  EXPECT_EQ(o.device_address, "10.0.0.1");
  EXPECT_EQ(o.value, 90);
  EXPECT_EQ(o.threshold, 80);
  EXPECT_EQ(o.sensor_status, "unknown");

  // Still firing, now critically: the open alert stays as it is.
  Rule(s, "gt", 95, "critical");
  Sample(s, 99, "5 seconds");
  st = Pass();
  EXPECT_EQ(st.opened, 0u);
  EXPECT_EQ(rec_->announced.size(), 1u);
  EXPECT_EQ(Text("SELECT severity FROM alerts WHERE id = $1", *id), "warning");

  // Acknowledged alerts are resolved like any other.
  const std::string user =
      Text("INSERT INTO users (tenant_id, username) VALUES ($1, 'u') RETURNING id::text",
           tenant_a_);
  ASSERT_TRUE(db::AlertAcknowledge(*db_, ctx_, tenant_a_, *id, user, {}));
  Sample(s, 10, "1 second");
  st = Pass();
  EXPECT_EQ(st.resolved, 1u);
  EXPECT_FALSE(Engine().OpenAlertOf(s));
  EXPECT_EQ(Text("SELECT status FROM alerts WHERE id = $1", *id), "resolved");
  ASSERT_EQ(rec_->resolved.size(), 1u);
  EXPECT_EQ(rec_->resolved[0].alert_id, *id);
  EXPECT_EQ(rec_->resolved[0].message, "core / cpu recovered");
  EXPECT_EQ(rec_->resolved[0].value, 10);
  EXPECT_EQ(rec_->announced.size(), 1u) << "resolutions are not announced";

  // A sample that ages out counts as no value: the next alert resolves too.
  Sql("DELETE FROM metrics");
  Sample(s, 99, "1 second");
  Pass();
  ASSERT_TRUE(Engine().OpenAlertOf(s));
  Sql("UPDATE metrics SET time = now() - interval '6 minutes'");
  st = Pass();
  EXPECT_EQ(st.resolved, 1u);
  EXPECT_EQ(OpenRows(s), 0);
}

TEST_F(EngineTest, AlertResolvedByAUserIsDroppedSilentlyOnceTheSensorClears) {
  LogCapture log;
  const std::string s = Sensor("disk");
  Rule(s, "gt", 1, "warning");
  Sample(s, 5);
  Pass();
  auto id = Engine().OpenAlertOf(s);
  ASSERT_TRUE(id);
  ASSERT_TRUE(db::AlertResolve(*db_, ctx_, tenant_a_, *id));
  Pass();  // still firing: the engine keeps the resolved alert's entry
  EXPECT_EQ(Count("SELECT count(*) FROM alerts WHERE sensor_id = $1", s), 1);
  Sample(s, 0, "1 second");
  Pass();  // clears: the store says it is resolved already
  EXPECT_FALSE(Engine().OpenAlertOf(s));
  EXPECT_TRUE(rec_->resolved.empty()) << "no recovery for an alert a user resolved";
  EXPECT_EQ(log.Count("[alert-engine] AlertResolve sensor=" + s +
                      ": AlertResolve: db: invalid state"),
            1u);
  Sample(s, 7, "0 seconds");
  Pass();
  EXPECT_EQ(OpenRows(s), 1) << "the next firing opens a new alert";
}

TEST_F(EngineTest, RestartReloadsOpenAlertsAndResolvesWhatRecoveredMeanwhile) {
  const std::string steady = Sensor("steady");
  const std::string healed = Sensor("healed");
  Rule(steady, "gt", 1, "warning");
  Rule(healed, "gt", 1, "warning");
  Sample(steady, 5);
  Sample(healed, 5);
  Pass();
  EXPECT_EQ(rec_->announced.size(), 2u);
  engine_.reset();  // the server goes down

  Sql("DELETE FROM metrics WHERE sensor_id = $1", healed);
  Sample(healed, 0);
  auto rec2 = std::make_shared<Recorder>();
  LogCapture log;
  auto restarted = NewEngine(db_.get(), rec2);
  restarted->Start(ctx_);
  loop_.Sync();  // the first pass runs at once
  restarted->Stop();
  EXPECT_EQ(log.Count("[alert-engine] rehydrated 2 open alert(s) from DB on startup"), 1u);
  EXPECT_EQ(OpenRows(steady), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM alerts WHERE sensor_id = $1", steady), 1)
      << "no second row";
  EXPECT_TRUE(rec2->announced.empty()) << "no second announcement";
  EXPECT_TRUE(rec2->opened.empty());
  ASSERT_EQ(rec2->resolved.size(), 1u) << "recovery while down is delivered";
  EXPECT_EQ(rec2->resolved[0].sensor_id, healed);
  EXPECT_EQ(OpenRows(healed), 0);
}

TEST_F(EngineTest, TasksRunOnTheLoopUntilStopped) {
  const std::string s = Sensor("web");
  Rule(s, "gt", 1, "warning");
  Engine().Stop();  // never started: returns at once
  Engine().Start(ctx_);
  Engine().Start(ctx_);  // running: nothing more
  loop_.Sync();
  EXPECT_EQ(OpenRows(s), 0);
  Sample(s, 5);
  loop_.Advance(seconds(29));
  loop_.Sync();
  EXPECT_EQ(OpenRows(s), 0) << "the next pass comes after the period";
  loop_.Advance(seconds(1));
  loop_.Sync();
  EXPECT_EQ(OpenRows(s), 1);
  Engine().Stop();
  Sql("UPDATE metrics SET value = 0");
  loop_.Advance(seconds(60));
  loop_.Sync();
  EXPECT_EQ(OpenRows(s), 1) << "no pass after Stop";
  EXPECT_TRUE(Engine().OpenAlertOf(s)) << "the map survives Stop";
}

TEST_F(EngineTest, ChildOfAnAlertingSensorIsSuppressed) {
  const std::string parent = Sensor("uplink");
  const std::string child = Sensor("service");
  ASSERT_TRUE(db::SensorSetDependency(*db_, ctx_, tenant_a_, child, parent));
  Status(parent, "crit");
  Pass();
  auto parent_alert = Engine().OpenAlertOf(parent);
  ASSERT_TRUE(parent_alert);
  Status(child, "crit");
  auto st = Pass();
  EXPECT_EQ(st.suppressed, 1u);
  auto child_alert = Engine().OpenAlertOf(child);
  ASSERT_TRUE(child_alert);
  EXPECT_EQ(Text("SELECT suppressed_by::text FROM alerts WHERE id = $1", *child_alert),
            *parent_alert);
  ASSERT_EQ(rec_->announced.size(), 2u);
  EXPECT_TRUE(rec_->announced[1].suppressed);
  EXPECT_EQ(rec_->announced[1].alert_id, *child_alert);
  EXPECT_EQ(rec_->opened.size(), 1u) << "a suppressed alert is not delivered";

  Status(child, "ok");
  Pass();
  ASSERT_EQ(rec_->resolved.size(), 1u) << "its resolution is delivered";
  EXPECT_EQ(rec_->resolved[0].alert_id, *child_alert);
}

TEST_F(EngineTest, MaintenanceWindowsBlockOpeningButNotResolving) {
  const std::string other_device = Device("edge", "10.0.0.2");
  const std::string s = Sensor("api");
  Status(s, "crit");
  struct Case {
    const char* name;
    std::function<void()> window;
    bool blocks;
  } cases[] = {
      {"whole tenant, now", [&] { Window({}, {}, -60s, 60s); }, true},
      {"the sensor, bounds included", [&] { Window({}, s, -60s, 3600s); }, true},
      {"its device", [&] { Window(device_, {}, -60s, 60s); }, true},
      {"another device", [&] { Window(other_device, {}, -60s, 60s); }, false},
      {"over", [&] { Window({}, s, -120s, -60s); }, false},
      {"recurring every minute, dates long past",
       [&] { Window({}, s, -7200s, -3600s, "* * * * *"); }, true},
      {"recurring, another hour",
       [&] {
         Window({}, s, -7200s, -3600s,
                fmt::format("0 {} * * *", (LocalFields(wall_, nullptr).hour + 12) % 24));
       },
       false},
  };
  for (const auto& c : cases) {
    Sql("DELETE FROM maintenance_windows");
    c.window();
    auto st = Pass();
    EXPECT_EQ(OpenRows(s), c.blocks ? 0 : 1) << c.name;
    EXPECT_EQ(st.in_maintenance, c.blocks ? 1u : 0u) << c.name;
    if (!c.blocks) {
      // Resolve again for the next case.
      Status(s, "ok");
      Pass();
      Status(s, "crit");
    }
  }
  Sql("DELETE FROM maintenance_windows");
  Pass();
  ASSERT_EQ(OpenRows(s), 1);
  Window({}, {}, -60s, 60s);
  Status(s, "ok");
  Pass();
  EXPECT_EQ(OpenRows(s), 0) << "a window does not hold back a resolution";
}

TEST_F(EngineTest, TwoEnginesOnOneDatabaseOpenOneAlert) {
  LogCapture log;
  auto other_db = tdb_.Open();
  auto rec2 = std::make_shared<Recorder>();
  auto second = NewEngine(other_db.get(), rec2);
  const std::string s = Sensor("shared");
  Rule(s, "gt", 1, "warning");
  Sample(s, 5);

  Pass();
  auto st = second->Evaluate(ctx_);
  EXPECT_EQ(st.taken_over, 1u);
  EXPECT_EQ(OpenRows(s), 1);
  EXPECT_EQ(second->OpenAlertOf(s), Engine().OpenAlertOf(s));
  EXPECT_EQ(rec_->announced.size() + rec2->announced.size(), 1u);
  EXPECT_EQ(rec_->opened.size() + rec2->opened.size(), 1u);
  EXPECT_EQ(log.Count("AlertCreate sensor="), 0u) << "no error for the second server";

  second->Evaluate(ctx_);  // it knows the alert now: nothing more
  EXPECT_EQ(log.Count("alert already open"), 1u);

  Sample(s, 0, "0 seconds");
  second->Evaluate(ctx_);
  Pass();
  EXPECT_EQ(OpenRows(s), 0);
  EXPECT_EQ(rec_->resolved.size() + rec2->resolved.size(), 1u) << "one recovery";
  EXPECT_FALSE(Engine().OpenAlertOf(s));
  EXPECT_EQ(Count("SELECT count(*) FROM alerts WHERE sensor_id = $1", s), 1);
}

TEST_F(EngineTest, PausedSensorKeepsItsAlert) {
  const std::string s = Sensor("paused");
  Status(s, "crit");
  Pass();
  ASSERT_EQ(OpenRows(s), 1);
  Sql("UPDATE sensors SET is_paused = true, status = 'ok' WHERE id = $1", s);
  Pass();
  EXPECT_EQ(OpenRows(s), 1) << "a paused sensor is not read";
  EXPECT_TRUE(rec_->resolved.empty());
}

}  // namespace
}  // namespace bc::alerting
