// The escalation scheduler against the throwaway PostgreSQL, as two control
// servers share it: each with a pool, channel fan-out and delivery tasks of
// its own on one database, and one local webhook receiver standing in for
// the channels. A fake clock drives the ticks; a hook in that clock lets a
// test act in the middle of a tick (between two of its actions).
#include "alerting/escalation.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testing/log_capture.h"
#include "db/devices.h"
#include "db/groups.h"
#include "db/notification_channels.h"
#include "db/store_fixture.h"
#include "notify/delivery_tasks.h"
#include "notify/dispatch.h"
#include "notify/fanout.h"
#include "notify/notification_log.h"
#include "notify/senders/builtin.h"
#include "testing/receiver.h"

namespace bc::alerting {
namespace {

using namespace std::chrono;
using nlohmann::json;
using bc::testing::Receiver;

const Time kStart = *ParseRFC3339("2024-05-01T12:00:00Z");

class EscalationTest : public db::StoreTest {
 protected:
  // One control server's share of escalation.
  struct Node {
    std::unique_ptr<db::DB> db;
    std::unique_ptr<notify::Notifier> notifier;
    std::unique_ptr<notify::NotificationLogWriter> log;
    std::unique_ptr<notify::DeliveryTasks> tasks;
    std::unique_ptr<notify::ChannelFanout> fanout;
    std::unique_ptr<EscalationScheduler> scheduler;
    // Runs once at the n-th clock reading of the next tick: the first is the
    // tick's instant, then one before each action.
    std::function<void()> hook;
    int hook_at = 0;
    int readings = 0;

    EscalationTick Tick() {
      readings = 0;
      return scheduler->Escalate(Context::Background());
    }
  };

  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    a_ = NewNode();
    b_ = NewNode();
    channel_ = *db::NotificationChannelCreate(*db_, ctx_, tenant_a_, "webhook",
                                              RawJson{json{{"url", rx_.URL("/page")}}.dump()}, true, {});
  }
  void TearDown() override {
    for (auto* n : {a_.get(), b_.get()}) {
      if (n) n->tasks->Shutdown(0ms);
    }
    StoreTest::TearDown();
  }

  std::unique_ptr<Node> NewNode(size_t max_alerts = 500) {
    auto n = std::make_unique<Node>();
    n->db = tdb_.Open();
    notify::SenderEnv env;
    env.http = std::make_shared<notify::HttpPoster>();
    n->notifier = std::make_unique<notify::Notifier>(notify::senders::BuiltinSenders(env));
    n->log = std::make_unique<notify::NotificationLogWriter>(n->db.get());
    n->tasks = std::make_unique<notify::DeliveryTasks>(4);
    n->fanout = std::make_unique<notify::ChannelFanout>(n->db.get(), *n->notifier, *n->log, *n->tasks,
                                                        notify::ChannelFanout::Options{});
    EscalationOptions o;
    o.max_alerts = max_alerts;
    Node* self = n.get();
    o.now = [this, self] {
      if (++self->readings == self->hook_at && self->hook) std::exchange(self->hook, nullptr)();
      return Now();
    };
    n->scheduler = std::make_unique<EscalationScheduler>(n->db.get(), n->fanout.get(), o);
    return n;
  }

  Time Now() const { return Time::FromUnixNano(kStart.UnixNano() + elapsed_.load()); }
  void Advance(nanoseconds d) { elapsed_ += d.count(); }
  Time At(nanoseconds since_start) const { return Time::FromUnixNano(kStart.UnixNano() + since_start.count()); }

  // Both servers tick at once, each on a thread of its own, and their
  // deliveries end.
  void TickBoth() {
    std::thread other([this] { b_->Tick(); });
    a_->Tick();
    other.join();
    Settle();
  }
  void Settle() {
    a_->tasks->WaitIdle();
    b_->tasks->WaitIdle();
  }

  std::string Policy(const json& delays, bool repeat_last, bool tenant_default = true) {
    json steps = json::array();
    for (const auto& d : delays) steps.push_back({{"after_minutes", d}, {"channel_ids", {channel_}}});
    std::string id = Text("INSERT INTO escalation_policies (tenant_id, name, steps, repeat_last) "
                          "VALUES ($1, 'p', $2::jsonb, $3) RETURNING id::text",
                          tenant_a_, steps.dump(), repeat_last);
    if (tenant_default) Sql("UPDATE tenants SET default_escalation_policy_id = $1 WHERE id = $2", id, tenant_a_);
    return id;
  }
  std::string NewAlert(const Time& triggered, const std::string& tenant = "",
                       const std::optional<std::string>& device = std::nullopt) {
    return Text("INSERT INTO alerts (tenant_id, device_id, status, severity, message, triggered_at) "
                "VALUES ($1, $2, 'active', 'critical', 'disk full', $3) RETURNING id::text",
                tenant.empty() ? tenant_a_ : tenant, device, triggered);
  }
  int Level(const std::string& alert) {
    return std::stoi(Text("SELECT escalation_level FROM alerts WHERE id = $1", alert));
  }
  // The messages the receiver got, by alert, in the order they arrived.
  std::map<std::string, std::vector<std::string>> Pages() {
    std::map<std::string, std::vector<std::string>> out;
    for (size_t i = 0; i < rx_.Requests().size(); ++i) {
      auto body = rx_.Json(i);
      out[body.value("alert_id", "")].push_back(body.value("message", ""));
    }
    return out;
  }
  static std::vector<std::string> Steps(std::initializer_list<int> steps) {
    std::vector<std::string> out;
    for (int s : steps) out.push_back("[ESCALATION step " + std::to_string(s) + "] disk full");
    return out;
  }
  // Ends the session holding the escalation lock and waits until the
  // database has let the lock go.
  void DropLockHolder() {
    const std::string held = "SELECT pid FROM (" + std::string(kHolders) + ") h";
    ASSERT_NE(Text(held), "") << "nobody holds the lock";
    Sql("SELECT pg_terminate_backend(pid) FROM (" + held + ") h");
    for (int i = 0; i < 1000 && !Text(held).empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(Text(held), "") << "the lock outlived its session";
  }
  // The sessions holding the escalation lock in this test's database (tests
  // running at the same time use databases of their own).
  static constexpr const char* kHolders =
      "SELECT pid FROM pg_locks WHERE locktype = 'advisory' AND granted AND classid = 0 AND objid = 4823519 "
      "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())";

  Receiver rx_;
  std::string channel_;
  std::atomic<int64_t> elapsed_{0};
  std::unique_ptr<Node> a_, b_;
};

TEST_F(EscalationTest, TwoServersSendEachStepOnceOverManyTicks) {
  Policy({0, 10, 30}, false);
  std::vector<std::string> alerts{NewAlert(At(0s)), NewAlert(At(-5min)), NewAlert(At(-12min))};
  for (int round = 0; round < 80; ++round) {  // 40 minutes of 30-second ticks
    if (round == 10) alerts.push_back(NewAlert(Now()));
    TickBoth();
    Advance(30s);
  }
  auto pages = Pages();
  for (const auto& id : alerts) {
    // Steps due in one tick go out as sends of their own, in any order.
    std::sort(pages[id].begin(), pages[id].end());
    EXPECT_EQ(pages[id], Steps({1, 2, 3})) << id;
    EXPECT_EQ(Level(id), 3) << id;
  }
  EXPECT_EQ(pages.size(), alerts.size());
  EXPECT_EQ(Count("SELECT count(*) FROM notification_log WHERE status = 'delivered'"), 12);
}

TEST_F(EscalationTest, ServerThatLosesTheLockMidTickIsTakenOverWithoutRepeats) {
  bc::testing::LogCapture logs;
  Policy({0}, false);
  const std::string first = NewAlert(At(-2min)), second = NewAlert(At(-1min));
  EscalationTick taken_over;
  // A has claimed and sent its first action when its lock connection dies;
  // B's next tick gets the lock at once and does the rest.
  a_->hook_at = 3;
  a_->hook = [&] {
    DropLockHolder();
    taken_over = b_->Tick();
  };
  EscalationTick a = a_->Tick();
  Settle();
  EXPECT_TRUE(taken_over.locked);
  EXPECT_EQ(taken_over.sent, 1u);
  EXPECT_EQ(a.sent, 1u);
  EXPECT_EQ(a.lost, 1u) << "A finds the second alert escalated by B";
  EXPECT_EQ(Pages()[first], Steps({1}));
  EXPECT_EQ(Pages()[second], Steps({1}));
  EXPECT_TRUE(logs.Contains("[escalation] advisory unlock: ")) << "A's unlock fails on the dead session";

  // The dead session never went back to A's pool: both servers lock again,
  // and nothing holds the lock between ticks.
  Advance(30s);
  EXPECT_TRUE(a_->Tick().locked);
  EXPECT_TRUE(b_->Tick().locked);
  EXPECT_EQ(Count("SELECT count(*) FROM (" + std::string(kHolders) + ") h"), 0);
}

TEST_F(EscalationTest, AcknowledgingStopsEscalation) {
  Policy({0, 10, 20}, true);
  const std::string calm = NewAlert(At(0s));
  a_->Tick();
  Settle();
  Sql("UPDATE alerts SET status = 'acknowledged', acknowledged_at = now() WHERE id = $1", calm);
  // Acknowledged in the middle of a tick that found three steps overdue:
  // only the step already claimed goes out.
  const std::string late = NewAlert(At(-25min));
  b_->hook_at = 3;
  b_->hook = [&] { Sql("UPDATE alerts SET status = 'acknowledged', acknowledged_at = now() WHERE id = $1", late); };
  EscalationTick t = b_->Tick();
  EXPECT_EQ(t.sent, 1u);
  EXPECT_EQ(t.lost, 2u);
  for (int round = 0; round < 120; ++round) {  // an hour
    Advance(30s);
    TickBoth();
  }
  EXPECT_EQ(Pages()[calm], Steps({1}));
  EXPECT_EQ(Pages()[late], Steps({1}));
  EXPECT_EQ(Level(late), 1);
}

TEST_F(EscalationTest, LastStepRepeatsAtItsInterval) {
  struct Case {
    const char* name;
    json delays;
    nanoseconds run;
    std::vector<std::pair<int, int>> want;  // (seconds after the trigger, step) of each page
  } cases[] = {
      {"last step after 15 minutes", {0, 15}, 50min, {{0, 1}, {900, 2}, {1800, 2}, {2700, 2}}},
      {"a zero delay repeats once a minute, not every tick", {0}, 210s, {{0, 1}, {60, 1}, {120, 1}, {180, 1}}},
  };
  for (const auto& c : cases) {
    Sql("UPDATE alerts SET status = 'resolved', resolved_at = now()");
    Policy(c.delays, true);
    const Time start = Now();
    const std::string id = NewAlert(start);
    std::vector<std::pair<int, int>> got;
    size_t seen = 0;
    for (nanoseconds t = 0s; t <= c.run; t += 30s, Advance(30s)) {
      // Alternate the servers: each continues from what the other stored.
      (t.count() / 30'000'000'000 % 2 ? a_ : b_)->Tick();
      Settle();
      auto pages = Pages()[id];
      for (; seen < pages.size(); ++seen) {
        got.emplace_back(static_cast<int>(duration_cast<seconds>(t).count()), pages[seen][17] - '0');
      }
    }
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(Level(id), static_cast<int>(c.delays.size())) << c.name;
  }
}

TEST_F(EscalationTest, MoreAlertsDueThanTheLimitAllEscalateInTime) {
  // Five alerts per tick. The oldest open alerts are ones that never have
  // anything left to do (another tenant's without a policy, and finished
  // ones) or that repeat every minute; none keeps newer alerts waiting.
  a_ = NewNode(5);
  b_ = NewNode(5);
  Policy({0}, false);
  const std::string repeating = Policy({0}, true, false);
  const std::string group = *db::GroupCreate(*db_, ctx_, tenant_a_, "core", {}, {}, RawJson{}, {}, {}, {});
  Sql("UPDATE device_groups SET escalation_policy_id = $1 WHERE id = $2", repeating, group);
  const std::string device = db::DeviceCreate(*db_, ctx_, tenant_a_, "db", "10.0.0.9", {}, group, RawJson{})->id;
  for (int i = 0; i < 3; ++i) NewAlert(At(-3h), tenant_b_);
  for (int i = 0; i < 3; ++i) {
    Sql("UPDATE alerts SET escalation_level = 1, last_escalated_at = $2 WHERE id = $1", NewAlert(At(-2h)),
        At(-2h));
  }
  std::vector<std::string> repeaters, fresh;
  for (int i = 0; i < 4; ++i) repeaters.push_back(NewAlert(At(-1h), tenant_a_, device));
  for (int i = 0; i < 12; ++i) fresh.push_back(NewAlert(At(-1min)));

  for (int round = 0; round < 6; ++round) {  // three minutes
    TickBoth();
    Advance(30s);
  }
  auto pages = Pages();
  for (const auto& id : fresh) EXPECT_EQ(pages[id], Steps({1})) << id;
  for (const auto& id : repeaters) EXPECT_GE(pages[id].size(), 3u) << id;
}

}  // namespace
}  // namespace bc::alerting
