// Store tests of alerts, threshold rules and maintenance windows.
#include "db/alerts.h"

#include <atomic>
#include <thread>

#include "base/strings.h"
#include "base/uuid.h"
#include "db/alert_rules.h"
#include "db/alert_scan.h"
#include "db/devices.h"
#include "db/maintenance.h"
#include "db/sensors.h"
#include "db/store_fixture.h"

namespace bc::db {
namespace {

using namespace std::chrono_literals;

class AlertStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    device_a_ = NewDevice(tenant_a_, "10.0.0.1");
    device_b_ = NewDevice(tenant_b_, "10.0.0.2");
    sensor_a_ = NewSensor(tenant_a_, device_a_, "ping");
    sensor_b_ = NewSensor(tenant_b_, device_b_, "ping");
    user_a_ = NewUser(tenant_a_, "alice");
    user_b_ = NewUser(tenant_b_, "bob");
  }
  std::string NewDevice(const std::string& tenant, const std::string& address) {
    auto r = DeviceCreate(*db_, ctx_, tenant, "dev " + address, address, std::nullopt,
                          std::nullopt, RawJson{});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? r->id : "";
  }
  std::string NewSensor(const std::string& tenant, const std::string& device,
                        const std::string& name, const std::string& type = "ping",
                        const std::string& config = "") {
    auto r = SensorCreate(*db_, ctx_, tenant, device, name, type, RawJson{config}, "");
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or("");
  }
  std::string NewUser(const std::string& tenant, const std::string& name) {
    return Text("INSERT INTO users (tenant_id, username) VALUES ($1, $2) RETURNING id::text",
                tenant, name);
  }
  std::string Open(const std::string& sensor) {
    auto r = AlertCreate(*db_, ctx_, tenant_a_, "", sensor, device_a_, "warning", "m", 1.0, 2.0);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? r->id : "";
  }
  std::string Col(const std::string& alert, const std::string& column) {
    return Text("SELECT " + column + "::text FROM alerts WHERE id = $1", alert);
  }

  std::string device_a_, device_b_, sensor_a_, sensor_b_, user_a_, user_b_;
};

TEST_F(AlertStoreTest, CreateStoresAnActiveAlertWithoutRuleForAnEmptyRuleId) {
  auto r = AlertCreate(*db_, ctx_, tenant_a_, "", sensor_a_, device_a_, "", std::nullopt,
                       std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->created);
  EXPECT_EQ(Col(r->id, "status"), "active");
  EXPECT_EQ(Col(r->id, "severity"), "");
  EXPECT_EQ(Count("SELECT count(*) FROM alerts WHERE id = $1 AND rule_id IS NULL AND message IS "
                  "NULL AND value IS NULL AND suppressed_by IS NULL AND escalation_level = 0",
                  r->id),
            1);
}

TEST_F(AlertStoreTest, CreateRefusesWhatBelongsToAnotherTenant) {
  auto rule_b = AlertRuleCreate(*db_, ctx_, tenant_b_, sensor_b_, "gt", 1, "warning", {});
  ASSERT_TRUE(rule_b) << rule_b.error().Message();
  struct Case {
    const char* name;
    std::string tenant, rule, sensor, device;
  } cases[] = {
      {"unknown tenant", NewUUID(), "", "", ""},
      {"sensor of another tenant", tenant_a_, "", sensor_b_, device_a_},
      {"device of another tenant", tenant_a_, "", sensor_a_, device_b_},
      {"rule of another tenant", tenant_a_, *rule_b, sensor_a_, device_a_},
  };
  for (const auto& c : cases) {
    auto r = AlertCreate(*db_, ctx_, c.tenant, c.rule, c.sensor, c.device, "warning", {}, {}, {});
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(ErrNotAuthorized())) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r.error().Message(), "AlertCreate: db: not authorized") << c.name;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM alerts"), 0);

  auto missing = AlertCreate(*db_, ctx_, tenant_a_, "", NewUUID(), device_a_, "warning", {}, {},
                             {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(StartsWith(missing.error().Message(), "AlertCreate: ")) << missing.error().Message();
}

TEST_F(AlertStoreTest, ASensorHasAtMostOneOpenAlert) {
  const std::string first = Open(sensor_a_);
  auto again = AlertCreate(*db_, ctx_, tenant_a_, "", sensor_a_, device_a_, "critical", "x", {},
                           {});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->id, first);
  EXPECT_EQ(Col(first, "severity"), "warning") << "the open alert is left as it was";

  ASSERT_TRUE(AlertResolve(*db_, ctx_, tenant_a_, first));
  auto next = AlertCreate(*db_, ctx_, tenant_a_, "", sensor_a_, device_a_, "warning", {}, {}, {});
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->created);
  EXPECT_NE(next->id, first);
}

TEST_F(AlertStoreTest, ConcurrentCreatesOfOneSensorOpenOneAlert) {
  // Each thread on a store handle of its own, as control servers are.
  constexpr int kServers = 6;
  std::vector<std::unique_ptr<DB>> handles;
  for (int i = 0; i < kServers; ++i) handles.push_back(tdb_.Open());
  std::atomic<int> ready{0};
  std::vector<StatusOr<AlertCreated>> results(kServers, Fail(Error::New("not run")));
  std::vector<std::thread> threads;
  for (int i = 0; i < kServers; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kServers) std::this_thread::yield();
      results[i] = AlertCreate(*handles[i], ctx_, tenant_a_, "", sensor_a_, device_a_, "warning",
                               {}, {}, {});
    });
  }
  for (auto& t : threads) t.join();
  int created = 0;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().Message();
    created += r->created;
    EXPECT_EQ(r->id, results[0]->id);
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(Count("SELECT count(*) FROM alerts WHERE sensor_id = $1", sensor_a_), 1);
}

TEST_F(AlertStoreTest, AcknowledgeAndResolveOutcomes) {
  const std::string open = Open(sensor_a_);
  ASSERT_TRUE(AlertAcknowledge(*db_, ctx_, tenant_a_, open, user_a_, "first"));
  const std::string user2 = NewUser(tenant_a_, "carol");
  ASSERT_TRUE(AlertAcknowledge(*db_, ctx_, tenant_a_, open, user2, std::nullopt));
  EXPECT_EQ(Col(open, "status"), "acknowledged");
  EXPECT_EQ(Col(open, "acknowledged_by"), user2) << "a second acknowledgement replaces the user";
  EXPECT_EQ(Col(open, "ack_message"), "");

  const std::string resolved = Open(NewSensor(tenant_a_, device_a_, "http"));
  ASSERT_TRUE(AlertResolve(*db_, ctx_, tenant_a_, resolved));
  const std::string resolved_at = Col(resolved, "resolved_at");

  struct Case {
    const char* name;
    std::string tenant, alert, user;
    const Error& want;
  } cases[] = {
      {"ack of a resolved alert", tenant_a_, resolved, user_a_, ErrInvalidState()},
      {"ack of another tenant's alert", tenant_b_, open, user_b_, ErrNotAuthorized()},
      {"ack by a user of another tenant", tenant_a_, open, user_b_, ErrNotAuthorized()},
      {"ack of an unknown alert", tenant_a_, NewUUID(), user_a_, ErrNotFound()},
  };
  for (const auto& c : cases) {
    auto st = AlertAcknowledge(*db_, ctx_, c.tenant, c.alert, c.user, "x");
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().Is(c.want)) << c.name << ": " << st.error().Message();
    EXPECT_TRUE(StartsWith(st.error().Message(), "AlertAcknowledge: db: ")) << c.name;
  }
  EXPECT_EQ(Col(open, "acknowledged_by"), user2);

  struct ResolveCase {
    const char* name;
    std::string tenant, alert;
    const Error& want;
  } resolves[] = {
      {"resolved again", tenant_a_, resolved, ErrInvalidState()},
      {"another tenant's", tenant_b_, open, ErrNotAuthorized()},
      {"unknown", tenant_a_, NewUUID(), ErrNotFound()},
  };
  for (const auto& c : resolves) {
    auto st = AlertResolve(*db_, ctx_, c.tenant, c.alert);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().Is(c.want)) << c.name << ": " << st.error().Message();
  }
  EXPECT_EQ(Col(resolved, "resolved_at"), resolved_at);
  ASSERT_TRUE(AlertResolve(*db_, ctx_, tenant_a_, open)) << "acknowledged alerts resolve too";
}

TEST_F(AlertStoreTest, ListShowsOpenAlertsNewestFirstWithoutTests) {
  auto empty = AlertList(*db_, ctx_, tenant_a_);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());

  const std::string older = Open(sensor_a_);
  Sql("UPDATE alerts SET triggered_at = now() - interval '1 hour' WHERE id = $1", older);
  const std::string acked = Open(NewSensor(tenant_a_, device_a_, "http"));
  ASSERT_TRUE(AlertAcknowledge(*db_, ctx_, tenant_a_, acked, user_a_, {}));
  const std::string gone = Open(NewSensor(tenant_a_, device_a_, "dns"));
  ASSERT_TRUE(AlertResolve(*db_, ctx_, tenant_a_, gone));
  Sql("INSERT INTO alerts (tenant_id, status, severity, triggered_at, is_test) "
      "VALUES ($1, 'active', 'warning', now(), true)",
      tenant_a_);

  auto list = AlertList(*db_, ctx_, tenant_a_);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, acked);
  EXPECT_EQ((*list)[0].status, "acknowledged");
  EXPECT_EQ((*list)[1].id, older);
  EXPECT_EQ((*list)[1].tenant_id, tenant_a_);
  EXPECT_EQ((*list)[1].sensor_id, sensor_a_);
  EXPECT_EQ((*list)[1].message, "m");
  EXPECT_FALSE((*list)[1].value) << "the list fills only its own columns";

  auto unknown = AlertList(*db_, ctx_, NewUUID());
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(ErrNotAuthorized()));
}

TEST_F(AlertStoreTest, EngineReads) {
  const std::string a = Open(sensor_a_);
  const std::string s2 = NewSensor(tenant_a_, device_a_, "http");
  const std::string b = Open(s2);
  ASSERT_TRUE(AlertResolve(*db_, ctx_, tenant_a_, b));
  auto open = AlertOpenBySensor(*db_, ctx_);
  ASSERT_TRUE(open) << open.error().Message();
  EXPECT_EQ(*open, (std::map<std::string, std::string>{{sensor_a_, a}}));

  ASSERT_TRUE(AlertSetSuppressedBy(*db_, ctx_, b, a));
  EXPECT_EQ(Col(b, "suppressed_by"), a);

  Sql("UPDATE alerts SET escalation_level = 2, last_escalated_at = now() WHERE id = $1", a);
  auto esc = AlertEscalationStates(*db_, ctx_, tenant_a_, {a, b, NewUUID()});
  ASSERT_TRUE(esc) << esc.error().Message();
  ASSERT_EQ(esc->size(), 2u);
  EXPECT_EQ(esc->at(a).level, 2);
  EXPECT_TRUE(esc->at(a).last_escalated_at);
  EXPECT_FALSE(esc->at(b).last_escalated_at);
  auto other = AlertEscalationStates(*db_, ctx_, tenant_b_, {a});
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty()) << "another tenant's alerts are not read";
}

TEST_F(AlertStoreTest, ScanReadsEachSensorWithItsNewestRecentSample) {
  const std::string fresh = NewSensor(tenant_a_, device_a_, "fresh", "ping",
                                      R"({"err_threshold":"90","threshold":5,"x":1})");
  const std::string stale = NewSensor(tenant_a_, device_a_, "stale", "ping", "[1]");
  const std::string paused = NewSensor(tenant_a_, device_a_, "paused");
  const std::string push = NewSensor(tenant_a_, device_a_, "push", "pushsensor");
  Sql("UPDATE sensors SET is_paused = true WHERE id = $1", paused);
  Sql("UPDATE sensors SET status = 'crit', dependency_sensor_id = $2 WHERE id = $1", fresh,
      sensor_a_);
  // Samples: the newest of any channel counts; older than five minutes do not.
  Sql("INSERT INTO metrics (time, sensor_id, channel, value) VALUES "
      "(now() - interval '1 minute', $1, 'value', 1), (now() - interval '10 seconds', $1, 'rtt', 7),"
      "(now() - interval '6 minutes', $2, 'value', 3),"
      // A push sensor's main channel carries only the agent's placeholder.
      "(now() - interval '5 seconds', $3, 'value', 0), (now() - interval '30 seconds', $3, 'temp', 42)",
      fresh, stale, push);

  std::vector<std::string> bad;
  auto rows = AlertScanSensors(*db_, ctx_, [&](const Error& e) { bad.push_back(e.Message()); });
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_TRUE(bad.empty());
  std::map<std::string, AlertScanSensor> by_id;
  for (auto& s : *rows) by_id[s.sensor_id] = s;
  EXPECT_FALSE(by_id.count(paused));
  EXPECT_TRUE(by_id.count(sensor_b_)) << "every tenant is read";

  const auto& f = by_id.at(fresh);
  EXPECT_EQ(f.tenant_id, tenant_a_);
  EXPECT_EQ(f.device_id, device_a_);
  EXPECT_EQ(f.status, "crit");
  EXPECT_EQ(f.sensor_name, "fresh");
  EXPECT_EQ(f.device_name, "dev 10.0.0.1");
  EXPECT_EQ(f.device_address, "10.0.0.1");
  EXPECT_EQ(f.dependency_sensor_id, sensor_a_);
  EXPECT_EQ(f.cfg_err_threshold, R"("90")");
  EXPECT_EQ(f.cfg_warn_threshold, "");
  EXPECT_EQ(f.cfg_threshold, "5");
  EXPECT_TRUE(f.has_value);
  EXPECT_EQ(f.value, 7);

  const auto& s = by_id.at(stale);
  EXPECT_EQ(s.status, "unknown");
  EXPECT_FALSE(s.has_value);
  EXPECT_EQ(s.cfg_threshold, "") << "a configuration that is no object has no members";

  const auto& p = by_id.at(push);
  EXPECT_TRUE(p.has_value);
  EXPECT_EQ(p.value, 42);
}

// A database that held two open alerts of one sensor before the
// one-open-alert index keeps the newer one open and resolves the other.
TEST(AlertMigration, OlderOpenDuplicatesAreResolved) {
  testing::TestDatabase tdb;
  BC_REQUIRE_DB(tdb);
  auto db = tdb.Open();
  const Context ctx = Context::Background();
  std::vector<FileTree::File> before;
  for (const auto& f : EmbeddedMigrations().files()) {
    if (f.path < "038") before.push_back(f);
  }
  ASSERT_TRUE(RunMigrations(ctx, db->pool(), FileTree(std::move(before))));
  auto rows = db->pool().Exec(ctx, R"sql(
    WITH t AS (SELECT id FROM tenants WHERE slug = 'default'),
         d AS (INSERT INTO devices (tenant_id, name, address) SELECT id, 'd', 'a' FROM t
               RETURNING id, tenant_id),
         s AS (INSERT INTO sensors (tenant_id, device_id, name, sensor_type, config)
               SELECT tenant_id, id, 's', 'ping', '{}' FROM d RETURNING id, tenant_id)
    INSERT INTO alerts (tenant_id, sensor_id, status, severity, message, triggered_at)
    SELECT tenant_id, id, 'active', 'warning', m, now() - o
    FROM s, (VALUES ('old', interval '2 hours'), ('new', interval '1 hour')) v(m, o))sql");
  ASSERT_TRUE(rows) << rows.error().Message();
  auto st = RunMigrations(ctx, db->pool(), EmbeddedMigrations());
  ASSERT_TRUE(st) << st.error().Message();
  auto open = db->pool().Query(ctx, "SELECT message FROM alerts WHERE resolved_at IS NULL");
  ASSERT_TRUE(open);
  ASSERT_EQ(open->size(), 1);
  EXPECT_EQ(open->Value(0, 0), "new");
  auto resolved = db->pool().Query(ctx, "SELECT status FROM alerts WHERE message = 'old'");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->Value(0, 0), "resolved");
}

class RuleStoreTest : public AlertStoreTest {};

TEST_F(RuleStoreTest, CreateChecksTheSensorsTenant) {
  auto plain = AlertRuleCreate(*db_, ctx_, tenant_a_, std::nullopt, "gt", 0, "warning", {});
  ASSERT_TRUE(plain) << plain.error().Message();
  auto r = AlertRuleGet(*db_, ctx_, tenant_a_, *plain);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->sensor_id);
  EXPECT_EQ(r->condition, "gt");
  EXPECT_EQ(r->severity, "warning");
  EXPECT_TRUE(r->enabled);
  EXPECT_FALSE(r->message);

  for (const std::string& sensor : {sensor_b_, NewUUID()}) {
    auto bad = AlertRuleCreate(*db_, ctx_, tenant_a_, sensor, "gt", 1, "warning", {});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Is(ErrInvalidInput())) << bad.error().Message();
  }
  auto check = AlertRuleCreate(*db_, ctx_, tenant_a_, sensor_a_, "above", 1, "warning", {});
  ASSERT_FALSE(check) << "the table admits five conditions only";
  EXPECT_TRUE(StartsWith(check.error().Message(), "AlertRuleCreate: ")) << check.error().Message();
  EXPECT_EQ(Count("SELECT count(*) FROM alert_rules_v2"), 1);
}

TEST_F(RuleStoreTest, UpdateListDeleteStayInsideTheTenant) {
  auto older = AlertRuleCreate(*db_, ctx_, tenant_a_, sensor_a_, "gt", 80, "warning", "hot");
  auto newer = AlertRuleCreate(*db_, ctx_, tenant_a_, sensor_a_, "lt", 1, "critical", {});
  auto theirs = AlertRuleCreate(*db_, ctx_, tenant_b_, sensor_b_, "gt", 5, "error", {});
  ASSERT_TRUE(older && newer && theirs);
  Sql("UPDATE alert_rules_v2 SET created_at = now() - interval '1 day' WHERE id = $1", *older);

  ASSERT_TRUE(AlertRuleUpdate(*db_, ctx_, tenant_a_, *older, {}));
  ASSERT_TRUE(AlertRuleUpdate(*db_, ctx_, tenant_a_, *older,
                              {.threshold = 85, .severity = "", .message = "", .enabled = false}));
  ASSERT_TRUE(AlertRuleUpdate(*db_, ctx_, tenant_a_, *theirs, {.threshold = 1}));
  ASSERT_TRUE(AlertRuleDelete(*db_, ctx_, tenant_a_, *theirs));

  auto list = AlertRuleList(*db_, ctx_, tenant_a_);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, *newer);
  const auto& o = (*list)[1];
  EXPECT_EQ(o.condition, "gt");
  EXPECT_EQ(o.threshold, 85);
  EXPECT_EQ(o.severity, "");
  EXPECT_EQ(o.message, "") << "a message is replaced, never removed";
  EXPECT_FALSE(o.enabled);
  auto t = AlertRuleGet(*db_, ctx_, tenant_b_, *theirs);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->threshold, 5);

  auto miss = AlertRuleGet(*db_, ctx_, tenant_b_, *newer);
  ASSERT_FALSE(miss);
  EXPECT_TRUE(miss.error().Is(ErrNotFound()));
  EXPECT_FALSE(AlertRuleUpdate(*db_, ctx_, tenant_a_, "not-a-uuid", {}));

  auto enabled = AlertRulesEnabled(*db_, ctx_);
  ASSERT_TRUE(enabled) << enabled.error().Message();
  std::vector<std::string> ids;
  for (const auto& r : *enabled) ids.push_back(r.id);
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> want{*newer, *theirs};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want) << "disabled rules are not evaluated";
}

class MaintenanceStoreTest : public AlertStoreTest {
 protected:
  std::string Window(const std::string& tenant, std::optional<std::string> device,
                     std::optional<std::string> sensor, std::chrono::seconds from,
                     std::chrono::seconds to, std::optional<std::string> cron = {}) {
    MaintenanceWindow w;
    w.tenant_id = tenant;
    w.device_id = std::move(device);
    w.sensor_id = std::move(sensor);
    w.name = "w";
    const Time now = Time::Now();
    w.starts_at = Time::FromUnixNano(now.UnixNano() + from.count() * 1000000000LL);
    w.ends_at = Time::FromUnixNano(now.UnixNano() + to.count() * 1000000000LL);
    w.recurring_cron = std::move(cron);
    auto id = MaintenanceCreate(*db_, ctx_, w);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or("");
  }
  SensorMaintenance For(const std::string& sensor) {
    auto m = MaintenanceForSensor(*db_, ctx_, sensor);
    EXPECT_TRUE(m) << m.error().Message();
    return m.value_or(SensorMaintenance{});
  }
};

TEST_F(MaintenanceStoreTest, WindowsCoverTheirScopeInTheirTenantOnly) {
  const std::string other_device = NewDevice(tenant_a_, "10.0.0.9");
  const std::string sibling = NewSensor(tenant_a_, other_device, "sibling");
  struct Case {
    const char* name;
    std::string tenant;
    std::optional<std::string> device, sensor;
    bool covers_a;
  } cases[] = {
      {"the sensor itself", tenant_a_, {}, sensor_a_, true},
      {"its device", tenant_a_, device_a_, {}, true},
      {"the whole tenant", tenant_a_, {}, {}, true},
      {"another sensor", tenant_a_, {}, sibling, false},
      {"another device", tenant_a_, other_device, {}, false},
      {"another tenant naming the sensor", tenant_b_, {}, sensor_a_, false},
  };
  for (const auto& c : cases) {
    Sql("DELETE FROM maintenance_windows");
    Window(c.tenant, c.device, c.sensor, -60s, 60s);
    EXPECT_EQ(For(sensor_a_).one_off_active, c.covers_a) << c.name;
  }
}

TEST_F(MaintenanceStoreTest, OneOffBoundsAndRecurringLengths) {
  Window(tenant_a_, {}, sensor_a_, 60s, 120s);       // later
  Window(tenant_a_, {}, sensor_a_, 60s, -60s);       // end before start
  Window(tenant_a_, {}, sensor_a_, -120s, -60s, ""); // empty cron: one-off, over
  EXPECT_FALSE(For(sensor_a_).one_off_active);
  Window(tenant_a_, {}, sensor_a_, -7200s, -3600s, "0 2 * * *");
  auto m = For(sensor_a_);
  EXPECT_FALSE(m.one_off_active) << "a recurring window's own dates do not hold it";
  ASSERT_EQ(m.recurring.size(), 1u);
  EXPECT_EQ(m.recurring[0].cron, "0 2 * * *");
  EXPECT_EQ(m.recurring[0].length, std::chrono::hours(1));

  auto active = MaintenanceActive(*db_, ctx_, tenant_a_);
  ASSERT_TRUE(active);
  EXPECT_TRUE(active->empty());
}

TEST_F(MaintenanceStoreTest, CrudStaysInsideTheTenant) {
  const std::string late = Window(tenant_a_, device_a_, {}, -60s, 3600s, "*/5 * * * *");
  const std::string early = Window(tenant_a_, {}, {}, -120s, 60s);
  const std::string theirs = Window(tenant_b_, {}, {}, -60s, 60s);

  auto list = MaintenanceList(*db_, ctx_, tenant_a_);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, late);
  EXPECT_EQ((*list)[0].device_id, device_a_);
  EXPECT_EQ((*list)[0].recurring_cron, "*/5 * * * *");
  EXPECT_FALSE((*list)[1].recurring_cron);

  auto active = MaintenanceActive(*db_, ctx_, tenant_a_);
  ASSERT_TRUE(active);
  ASSERT_EQ(active->size(), 2u);
  EXPECT_EQ((*active)[0].id, early) << "earliest start first";

  ASSERT_TRUE(MaintenanceUpdate(*db_, ctx_, tenant_a_, late, {.name = "renamed",
                                                              .recurring_cron = ""}));
  ASSERT_TRUE(MaintenanceUpdate(*db_, ctx_, tenant_a_, theirs, {.name = "stolen"}));
  ASSERT_TRUE(MaintenanceDelete(*db_, ctx_, tenant_a_, theirs));
  auto got = MaintenanceGet(*db_, ctx_, tenant_a_, late);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->name, "renamed");
  EXPECT_EQ(got->recurring_cron, "");
  auto t = MaintenanceGet(*db_, ctx_, tenant_b_, theirs);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->name, "w");
  auto miss = MaintenanceGet(*db_, ctx_, tenant_b_, late);
  ASSERT_FALSE(miss);
  EXPECT_TRUE(miss.error().Is(ErrNotFound()));
}

}  // namespace
}  // namespace bc::db
