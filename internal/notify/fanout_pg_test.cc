// The channel fan-out with the store and local receivers: scope and gates,
// one log row per outcome, a hanging receiver cut at its deadline, the test
// alert, the channel test and shutdown.
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "db/notification_channels.h"
#include "db/store_fixture.h"
#include "notify/fanout.h"
#include "notify/group_scope.h"
#include "notify/senders/builtin.h"
#include "testing/receiver.h"

namespace bc::notify {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Receiver;

const Time kNight = *ParseRFC3339("2024-05-01T23:00:00Z");

class FanoutTest : public db::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    SenderEnv env;
    env.http = std::make_shared<HttpPoster>();
    env.services.pagerduty = rx_.URL("/pd");
    notifier_ = std::make_unique<Notifier>(senders::BuiltinSenders(env));
    log_ = std::make_unique<NotificationLogWriter>(db_.get());
    tasks_ = std::make_unique<DeliveryTasks>(4);
    ChannelFanout::Options opts;
    opts.send_limit = send_limit_;
    opts.now = [] { return kNight; };
    fanout_ = std::make_unique<ChannelFanout>(db_.get(), *notifier_, *log_, *tasks_, opts);

    root_ = Group("root");
    mid_ = Group("mid", root_);
    leaf_ = Group("leaf", mid_);
    sibling_ = Group("sibling", root_);
    device_ = Text("INSERT INTO devices (tenant_id, name, address, group_id) "
                   "VALUES ($1::uuid, 'web-1', '10.0.0.5', $2::uuid) RETURNING id::text",
                   tenant_a_, leaf_);
    alert_ = Text("INSERT INTO alerts (tenant_id, device_id, status, severity, message, triggered_at) "
                  "VALUES ($1::uuid, $2::uuid, 'active', 'warning', 'A/B fired', now()) RETURNING id::text",
                  tenant_a_, device_);
  }
  void TearDown() override {
    if (tasks_) tasks_->Shutdown(0ms);
    StoreTest::TearDown();
  }

  std::string Group(const std::string& name, const std::optional<std::string>& parent = std::nullopt) {
    return Text("INSERT INTO device_groups (tenant_id, name, parent_id) VALUES ($1::uuid, $2, $3::uuid) "
                "RETURNING id::text",
                tenant_a_, name, parent);
  }
  // A channel posting to the receiver at `path`.
  std::string Channel(const std::string& type, const std::string& path, json extra = json::object(),
                      const std::vector<std::string>& groups = {}, bool enabled = true,
                      const std::string& tenant = "") {
    json cfg = extra;
    if (type == "webhook") cfg["url"] = rx_.URL(path);
    else if (type != "pagerduty") cfg["webhook_url"] = rx_.URL(path);
    auto id = db::NotificationChannelCreate(*db_, ctx_, tenant.empty() ? tenant_a_ : tenant, type,
                                            RawJson{cfg.dump()}, enabled, groups);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or("");
  }
  // The log rows of tenant A as "type status error" sorted, destinations checked apart.
  std::vector<std::string> Rows() {
    auto rows = Sql("SELECT channel_type || ' ' || status || ' ' || COALESCE(error_message, '') "
                    "FROM notification_log WHERE tenant_id = $1::uuid ORDER BY 1",
                    tenant_a_);
    std::vector<std::string> out;
    for (int i = 0; i < rows.size(); ++i) out.emplace_back(rows.Value(i, 0));
    return out;
  }
  std::set<std::string> Targets() {
    std::set<std::string> out;
    for (const auto& r : rx_.Requests()) out.insert(r.target);
    return out;
  }
  FanoutRequest Fired(const std::string& severity = "warning") {
    return FanoutRequest{tenant_a_, alert_, device_, severity, "A/B fired"};
  }

  std::chrono::milliseconds send_limit_ = 15s;
  Receiver rx_;
  std::unique_ptr<Notifier> notifier_;
  std::unique_ptr<NotificationLogWriter> log_;
  std::unique_ptr<DeliveryTasks> tasks_;
  std::unique_ptr<ChannelFanout> fanout_;
  std::string root_, mid_, leaf_, sibling_, device_, alert_;
};

using V = std::vector<std::string>;

TEST_F(FanoutTest, ScopeAndGatesDecideAndEveryOutcomeIsLoggedOnce) {
  rx_.Route("/broken", {500});
  Channel("slack", "/unscoped");
  Channel("webhook", "/ancestor", {}, {root_});
  auto sibling = Channel("slack", "/sibling", {}, {sibling_});
  Channel("slack", "/min-error", {{"min_severity", "error"}});
  auto quiet = Channel("discord", "/quiet",
                       {{"quiet_hours_start", "22:00"}, {"quiet_hours_end", "06:00"}, {"quiet_tz", "UTC"}});
  Channel("slack", "/disabled", {}, {}, false);
  Channel("slack", "/broken");
  Channel("slack", "/other-tenant", {}, {}, true, tenant_b_);

  fanout_->DispatchToChannels(ctx_, Fired());
  tasks_->WaitIdle();
  EXPECT_EQ(Targets(), (std::set<std::string>{"/unscoped", "/ancestor", "/broken"}));
  EXPECT_EQ(Rows(), (V{"discord suppressed quiet hours", "slack delivered ", "slack failed slack webhook returned 500",
                       "slack suppressed below min severity", "webhook delivered "}));
  EXPECT_EQ(Text("SELECT string_agg(DISTINCT destination, ',') FROM notification_log"),
            "127.0.0.1:" + std::to_string(rx_.port()));
  EXPECT_EQ(Count("SELECT count(*) FROM notification_log WHERE alert_id = $1::uuid", alert_), 5);
  // The generic webhook carries the alert as the store has it.
  for (const auto& r : rx_.Requests()) {
    if (r.target != "/ancestor") continue;
    auto doc = json::parse(r.body);
    EXPECT_EQ(doc["alert_id"], alert_);
    EXPECT_EQ(doc["device_name"], "web-1");
    EXPECT_EQ(doc["status"], "active");
  }

  // The recovery passes the gates but not the scope.
  Sql("DELETE FROM notification_log");
  size_t before = rx_.Requests().size();
  auto recovery = Fired("");
  recovery.message = "web-1 / ping recovered";
  recovery.recovery = true;
  fanout_->DispatchToChannels(ctx_, recovery);
  tasks_->WaitIdle();
  EXPECT_EQ(rx_.Requests().size(), before + 5);
  EXPECT_EQ(Rows(), (V{"discord delivered ", "slack delivered ", "slack delivered ",
                       "slack failed slack webhook returned 500", "webhook delivered "}));

  // An escalation step reaches the channels it names, scoped or quiet.
  Sql("DELETE FROM notification_log");
  auto step = Fired();
  step.escalation = true;
  step.channel_ids = std::set<std::string>{sibling, quiet};
  fanout_->DispatchToChannels(ctx_, step);
  tasks_->WaitIdle();
  EXPECT_EQ(Rows(), (V{"discord delivered ", "slack delivered "}));
}

TEST_F(FanoutTest, ADeviceWithoutAGroupReachesOnlyUnscopedChannels) {
  Channel("slack", "/unscoped");
  Channel("slack", "/scoped", {}, {root_});
  auto req = Fired();
  req.device_id = "";
  fanout_->DispatchToChannels(ctx_, req);
  tasks_->WaitIdle();
  EXPECT_EQ(Targets(), (std::set<std::string>{"/unscoped"}));
}

class HangingFanoutTest : public FanoutTest {
 protected:
  HangingFanoutTest() { send_limit_ = 300ms; }
};

// A receiver that never answers is cut at the delivery's deadline; the
// others deliver meanwhile, and the cut delivery still leaves its row.
TEST_F(HangingFanoutTest, AHangingReceiverIsCutAndTheOthersDeliver) {
  rx_.Route("/hang", {200, 60s});
  Channel("slack", "/hang");
  for (int i = 0; i < 6; ++i) Channel("webhook", "/ok" + std::to_string(i));
  fanout_->DispatchToChannels(ctx_, Fired());
  tasks_->WaitIdle();
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0], "slack failed Post \"http://127.0.0.1:" + std::to_string(rx_.port()) +
                         "\": context deadline exceeded");
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i], "webhook delivered ");
}

TEST_F(FanoutTest, ShutdownCutsRunningDeliveriesAndKeepsTheirRows) {
  rx_.Route("/hang", {200, 60s});
  for (int i = 0; i < 6; ++i) Channel("slack", "/hang");  // more than the 4 threads
  fanout_->DispatchToChannels(ctx_, Fired());
  ASSERT_TRUE(rx_.WaitFor(4));
  EXPECT_EQ(tasks_->Shutdown(50ms), 6u);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 6u);
  for (const auto& r : rows) EXPECT_TRUE(r.ends_with("context canceled")) << r;
}

TEST_F(FanoutTest, CredentialThatDoesNotOpenFailsWithoutARequest) {
  Channel("slack", "/never");
  setenv(crypto::kKeyEnv, db::kOtherTestKey, 1);
  fanout_->DispatchToChannels(ctx_, Fired());
  tasks_->WaitIdle();
  EXPECT_TRUE(rx_.Requests().empty());
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].starts_with("slack failed decrypt webhook_url: ")) << rows[0];
}

TEST_F(FanoutTest, TestAlertReachesEveryEnabledChannelThroughItsGates) {
  rx_.Route("/broken", {500});
  Channel("webhook", "/w");
  Channel("slack", "/scoped", {}, {sibling_});  // a test ignores scopes
  Channel("slack", "/broken");
  Channel("pagerduty", "", {{"routing_key", "rk"}, {"min_severity", "error"}});
  Channel("discord", "/off", {}, {}, false);
  auto results = fanout_->DispatchTest(ctx_, tenant_a_, alert_, "info", "drill");
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].channel, "pagerduty");
  EXPECT_TRUE(results[0].gated);
  EXPECT_FALSE(results[0].delivered);
  EXPECT_EQ(results[1].channel, "slack");  // slack channels keep the order they were read in
  EXPECT_TRUE(results[1].delivered);
  EXPECT_EQ(results[2].channel, "slack");
  EXPECT_EQ(results[2].error, "slack webhook returned 500");
  EXPECT_EQ(results[3].channel, "webhook");
  EXPECT_TRUE(results[3].delivered);
  EXPECT_EQ(Rows(), (V{"pagerduty suppressed below min severity", "slack delivered ",
                       "slack failed slack webhook returned 500", "webhook delivered "}));

  results = fanout_->DispatchTest(ctx_, tenant_a_, alert_, "critical", "drill");
  EXPECT_TRUE(results[0].delivered);  // the same PagerDuty channel for a critical test
  EXPECT_TRUE(fanout_->DispatchTest(ctx_, tenant_b_, "", "info", "drill").empty());
}

TEST_F(FanoutTest, ChannelTestSendsAndLogs) {
  rx_.Route("/broken", {500});
  auto ok = Channel("slack", "/fine", {{"min_severity", "critical"}}, {}, false);  // gates and enabled ignored
  auto bad = Channel("slack", "/broken");
  auto ch = db::NotificationChannelGet(*db_, ctx_, tenant_a_, ok);
  ASSERT_TRUE(ch);
  EXPECT_TRUE(fanout_->TestChannel(ctx_, tenant_a_, *ch));
  EXPECT_EQ(rx_.Json(0)["text"], "[Brindlecot Alert] info: Brindlecot test notification");
  ch = db::NotificationChannelGet(*db_, ctx_, tenant_a_, bad);
  auto st = fanout_->TestChannel(ctx_, tenant_a_, *ch);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "slack webhook returned 500");
  EXPECT_EQ(Rows(), (V{"slack delivered ", "slack failed slack webhook returned 500"}));
  EXPECT_EQ(Count("SELECT count(*) FROM notification_log WHERE alert_id IS NULL AND destination = $1",
                  "127.0.0.1:" + std::to_string(rx_.port())),
            2);
}

TEST_F(FanoutTest, GroupScopeMustNameTheTenantsGroups) {
  auto theirs = Text("INSERT INTO device_groups (tenant_id, name) VALUES ($1::uuid, 'x') RETURNING id::text",
                     tenant_b_);
  std::string upper = root_;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::vector<std::string> ids;
    std::string want;  // "" valid
  } cases[] = {
      {{}, ""},
      {{root_, leaf_}, ""},
      {{upper}, ""},  // another spelling of the same id
      {{root_, "nope"}, "invalid group id: nope"},
      {{root_, theirs}, "group_id " + theirs + " does not belong to this tenant"},
      {{"00000000-0000-0000-0000-000000000001"},
       "group_id 00000000-0000-0000-0000-000000000001 does not belong to this tenant"},
  };
  for (const auto& c : cases) {
    auto st = ValidateGroupScope(*db_, ctx_, tenant_a_, c.ids);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
}

}  // namespace
}  // namespace bc::notify
