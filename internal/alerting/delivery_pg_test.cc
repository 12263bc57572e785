// Alert delivery with the store, local receivers and a local push service:
// the engine's new and resolved alerts reach the signed webhooks and the
// channels, browser push honours each subscription's minimum and quiet
// hours, and the engine prunes the notification log at start and daily.
#include "alerting/delivery.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testing/log_capture.h"
#include "base/testing/manual_loop.h"
#include "db/devices.h"
#include "db/notification_channels.h"
#include "db/push_subscriptions.h"
#include "db/sensors.h"
#include "db/store_fixture.h"
#include "db/webhooks.h"
#include "notify/delivery_tasks.h"
#include "notify/dispatch.h"
#include "notify/notification_log.h"
#include "notify/senders/builtin.h"
#include "push/dispatcher.h"
#include "testing/push_service.h"
#include "testing/receiver.h"
#include "webhooks/webhooks.h"

namespace bc::alerting {
namespace {

using namespace std::chrono;
using nlohmann::json;
using bc::testing::LogCapture;
using bc::testing::ManualLoop;
using bc::testing::Receiver;

const Time kNight = *ParseRFC3339("2024-05-01T23:00:00Z");

constexpr char kVapidPublic[] =
    "BP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A8";
constexpr char kVapidPrivate[] = "yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw";

class DeliveryTest : public db::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    notify::SenderEnv env;
    env.http = std::make_shared<notify::HttpPoster>();
    notifier_ = std::make_unique<notify::Notifier>(notify::senders::BuiltinSenders(env));
    log_ = std::make_unique<notify::NotificationLogWriter>(db_.get());
    tasks_ = std::make_unique<notify::DeliveryTasks>(8);
    notify::ChannelFanout::Options fo;
    fo.now = [] { return kNight; };
    fanout_ = std::make_unique<notify::ChannelFanout>(db_.get(), *notifier_, *log_, *tasks_, fo);
    targets_ = std::make_unique<webhooks::DBAdapter>(*db_);
    hooks_ = std::make_unique<webhooks::Sender>(
        targets_.get(), [this](std::function<void(const Context&)> t) { tasks_->Start(std::move(t)); });
  }
  void TearDown() override {
    if (tasks_) tasks_->Shutdown(0ms);
    StoreTest::TearDown();
  }

  std::shared_ptr<Delivery> NewDelivery(const push::Dispatcher* push = nullptr) {
    return std::make_shared<Delivery>(DeliveryParts{.db = db_.get(),
                                                    .channels = fanout_.get(),
                                                    .webhooks = hooks_.get(),
                                                    .push = push,
                                                    .tasks = tasks_.get(),
                                                    .log = log_.get(),
                                                    .now = [] { return kNight; }});
  }
  std::unique_ptr<AlertEngine> NewEngine(seconds poll = seconds(30)) {
    AlertEngineOptions o;
    o.loop = &loop_;
    o.poll = [poll] { return poll; };
    o.cron_zone = "UTC";
    return std::make_unique<AlertEngine>(db_.get(), o);
  }
  void Channel(const std::string& type, const std::string& url_key, const std::string& path) {
    auto id = db::NotificationChannelCreate(*db_, ctx_, tenant_a_, type,
                                            RawJson{json{{url_key, rx_.URL(path)}}.dump()}, true, {});
    ASSERT_TRUE(id) << id.error().Message();
  }
  // The receiver's requests to `path`, bodies as JSON.
  std::vector<json> At(const std::string& path) {
    std::vector<json> out;
    auto reqs = rx_.Requests();
    for (size_t i = 0; i < reqs.size(); ++i) {
      if (reqs[i].target == path) out.push_back(rx_.Json(i));
    }
    return out;
  }
  std::vector<std::string> Rows() {
    auto rows = Sql("SELECT channel_type || ' ' || status || ' ' || COALESCE(destination, '') "
                    "FROM notification_log ORDER BY 1");
    std::vector<std::string> out;
    for (int i = 0; i < rows.size(); ++i) out.emplace_back(rows.Value(i, 0));
    return out;
  }

  ManualLoop loop_;
  Receiver rx_;
  std::unique_ptr<notify::Notifier> notifier_;
  std::unique_ptr<notify::NotificationLogWriter> log_;
  std::unique_ptr<notify::DeliveryTasks> tasks_;
  std::unique_ptr<notify::ChannelFanout> fanout_;
  std::unique_ptr<webhooks::DBAdapter> targets_;
  std::unique_ptr<webhooks::Sender> hooks_;
};

TEST_F(DeliveryTest, NewAndResolvedAlertsReachWebhooksAndChannels) {
  auto device = db::DeviceCreate(*db_, ctx_, tenant_a_, "core", "10.0.0.1", std::nullopt, std::nullopt, RawJson{});
  ASSERT_TRUE(device);
  auto sensor = db::SensorCreate(*db_, ctx_, tenant_a_, device->id, "ping", "ping", RawJson{}, "");
  ASSERT_TRUE(sensor);
  ASSERT_TRUE(db::WebhookCreate(*db_, ctx_, tenant_a_, rx_.URL("/wh"), "s3cret", std::nullopt));
  Channel("slack", "webhook_url", "/slack");
  Channel("webhook", "url", "/generic");

  auto engine = NewEngine();
  engine->SetDelivery(NewDelivery());
  Sql("UPDATE sensors SET status = 'down' WHERE id = $1", *sensor);
  ASSERT_EQ(engine->Evaluate(ctx_).opened, 1u);
  tasks_->WaitIdle();
  const std::string alert = *engine->OpenAlertOf(*sensor);

  auto hooks = At("/wh");
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0]["event"], "alert.triggered");
  EXPECT_EQ(hooks[0]["tenant_id"], tenant_a_);
  EXPECT_EQ(hooks[0]["alert"]["id"], alert);
  EXPECT_EQ(hooks[0]["alert"]["device_name"], "core");
  EXPECT_EQ(hooks[0]["alert"]["sensor_name"], "ping");
  EXPECT_EQ(hooks[0]["alert"]["status"], "down");
  EXPECT_EQ(hooks[0]["alert"]["severity"],
            Text("SELECT severity FROM alerts WHERE id = $1::uuid", alert));
  ASSERT_EQ(At("/slack").size(), 1u);
  auto generic = At("/generic");
  ASSERT_EQ(generic.size(), 1u);
  EXPECT_EQ(generic[0]["alert_id"], alert);
  const std::string host = "127.0.0.1:" + std::to_string(rx_.port());
  EXPECT_EQ(Rows(), (std::vector<std::string>{"slack delivered " + host, "webhook delivered " + host}));

  Sql("UPDATE sensors SET status = 'up' WHERE id = $1", *sensor);
  ASSERT_EQ(engine->Evaluate(ctx_).resolved, 1u);
  tasks_->WaitIdle();
  hooks = At("/wh");
  ASSERT_EQ(hooks.size(), 2u);
  EXPECT_EQ(hooks[1]["event"], "alert.resolved");
  EXPECT_EQ(hooks[1]["alert"]["id"], alert);
  EXPECT_EQ(hooks[1]["alert"]["message"], "core / ping recovered");
  EXPECT_EQ(hooks[1]["alert"]["severity"], "");  // no rule fires on this path
  generic = At("/generic");
  ASSERT_EQ(generic.size(), 2u);
  EXPECT_EQ(generic[1]["severity"], "info");  // the recovery form
  EXPECT_EQ(At("/slack").size(), 2u);
  EXPECT_EQ(Count("SELECT count(*) FROM notification_log WHERE status = 'delivered'"), 4);
}

TEST_F(DeliveryTest, PushHonoursEachSubscriptionsMinimumAndQuietHours) {
  bc::testing::PushService svc(nullptr, {.count = 3, .vapid_key = kVapidPublic});
  START_PUSH_SERVICE(svc);
  push::DispatcherOptions po;
  po.public_key = kVapidPublic;
  po.private_key = kVapidPrivate;
  po.subject = "mailto:ops@example.com";
  po.policy.allow_loopback_http = true;
  auto dispatcher = push::Dispatcher::New(nullptr, po);
  ASSERT_TRUE(dispatcher) << dispatcher.error().Message();
  auto delivery = NewDelivery(dispatcher->get());

  auto user = Text("INSERT INTO users (tenant_id, username) VALUES ($1::uuid, 'u') RETURNING id::text", tenant_a_);
  struct Prefs {
    std::optional<std::string> min, start, end;
  } prefs[] = {{"info", {}, {}}, {"info", "22:00", "06:00"}, {}};  // the last keeps the default minimum
  for (int i = 0; i < 3; ++i) {
    auto s = svc.Subscription(i);
    auto id = db::PushSubscriptionCreate(*db_, ctx_, user, tenant_a_, s.endpoint, s.p256dh, s.auth, std::nullopt);
    ASSERT_TRUE(id) << id.error().Message();
    if (prefs[i].min) {
      ASSERT_TRUE(db::PushSubscriptionUpdatePrefs(*db_, ctx_, user, *id, prefs[i].min, prefs[i].start,
                                                  prefs[i].end, std::string("UTC")));
    }
  }
  auto alert = Text("INSERT INTO alerts (tenant_id, status, severity, message, triggered_at) "
                    "VALUES ($1::uuid, 'active', 'info', 'm', now()) RETURNING id::text",
                    tenant_a_);

  LogCapture logs;
  delivery->Opened(ctx_, AlertOpened{.tenant_id = tenant_a_, .alert_id = alert, .sensor_id = "s-1",
                                     .severity = "info", .message = "disk 91%"});
  tasks_->WaitIdle();
  EXPECT_TRUE(logs.Contains("[alert-engine] push dispatch tenant=" + tenant_a_ + " alert=" + alert +
                            " queued=1 filtered=2"));
  delivery->Opened(ctx_, AlertOpened{.tenant_id = tenant_a_, .alert_id = alert, .severity = "critical",
                                     .message = "down"});
  tasks_->WaitIdle();
  EXPECT_TRUE(logs.Contains("queued=2 filtered=1"));

  auto got = svc.Received();
  ASSERT_EQ(got.size(), 3u);
  for (const auto& r : got) EXPECT_FALSE(r.contains("error")) << r.dump();
  auto first = json::parse(got[0]["payload"].get<std::string>());
  EXPECT_EQ(first["body"], "disk 91%");
  EXPECT_EQ(first["tag"], "s-1");
  EXPECT_EQ(first["url"], "/monitor?alert_id=" + alert);
  EXPECT_EQ(Count("SELECT count(*) FROM notification_log WHERE channel_type = 'webpush' AND status = 'delivered' "
                  "AND alert_id = $1::uuid AND destination NOT LIKE '%/%'",
                  alert),
            3);

  // A tenant without subscriptions: no line, no row.
  delivery->Opened(ctx_, AlertOpened{.tenant_id = tenant_b_, .alert_id = alert, .severity = "critical"});
  tasks_->WaitIdle();
  EXPECT_EQ(logs.Count("push dispatch"), 2u);
}

TEST_F(DeliveryTest, EnginePrunesTheLogAtStartAndDaily) {
  auto old_row = [&] {
    Sql("INSERT INTO notification_log (tenant_id, channel_type, status, sent_at) "
        "VALUES ($1::uuid, 'slack', 'delivered', now() - interval '91 days')",
        tenant_a_);
  };
  old_row();
  Sql("INSERT INTO notification_log (tenant_id, channel_type, status, sent_at) "
      "VALUES ($1::uuid, 'slack', 'delivered', now() - interval '89 days')",
      tenant_a_);
  auto engine = NewEngine(hours(1000));  // evaluation stays out of the way
  AddNotificationLogPruning(*engine, *log_);
  engine->Start(ctx_);
  loop_.Sync();
  EXPECT_EQ(Count("SELECT count(*) FROM notification_log"), 1);
  old_row();
  loop_.Advance(23h);
  EXPECT_EQ(Count("SELECT count(*) FROM notification_log"), 2);
  loop_.Advance(1h);
  EXPECT_EQ(Count("SELECT count(*) FROM notification_log"), 1);
  engine->Stop();
  old_row();
  loop_.Advance(48h);
  EXPECT_EQ(Count("SELECT count(*) FROM notification_log"), 2);
}

}  // namespace
}  // namespace bc::alerting
