// Alert delivery: what the alert engine's new and resolved alerts become
// outside the engine (the AlertDelivery seam of alerting/events.h), the test
// alert, and the daily pruning of the notification log.
//
// A new alert (Opened) goes to the signed webhooks as "alert.triggered", to
// browser push and to the tenant's notification channels in scope; a
// resolved one (Resolved) to the signed webhooks as "alert.resolved" and to
// the channels as a recovery, past their gates. The engine's evaluation
// thread only reads the tenant's channels (ChannelFanout); every send,
// the webhook look-up and the push fan-out run as tasks of the server's
// DeliveryTasks, each send under a deadline of its own (channels 15 s, push
// 10 s), so a hanging receiver is cut and the others still deliver. Every
// channel send, push send and gated channel leaves one notification log row,
// also when its send ran into its deadline.
//
// Browser push of one alert: the tenant's subscriptions are read once and
// the message built once; a subscription whose minimum severity ranks above
// the alert's (an empty minimum: "warning"), or whose quiet hours hold now,
// is skipped without a row; the others get one task each and one row each
// (channel type "webpush", destination the push service's host). Logs
// "[alert-engine] push dispatch tenant=%s alert=%s queued=%d filtered=%d"
// when the tenant has subscriptions.
//
// Thread-safety: Opened and Resolved are called on the engine's evaluation
// thread; DispatchTestAlert from request threads, many at once. Every part
// handed in must outlive the Delivery and the tasks it started (shut the
// DeliveryTasks down first).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "alerting/engine.h"
#include "alerting/events.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "notify/fanout.h"

namespace bc::db {
class DB;
}  // namespace bc::db

namespace bc::notify {
class DeliveryTasks;
class NotificationLogWriter;
}  // namespace bc::notify

namespace bc::webhooks {
class Sender;
}  // namespace bc::webhooks

namespace bc::push {
class Dispatcher;
}  // namespace bc::push

namespace bc::alerting {

// The fixed text of every test alert.
inline constexpr std::string_view kTestAlertMessage =
    "Brindlecot test alert — a drill confirming your alert delivery works. It auto-resolves.";

struct DeliveryParts {
  db::DB* db = nullptr;                          // null: nothing is read, sent or written
  const notify::ChannelFanout* channels = nullptr;
  const webhooks::Sender* webhooks = nullptr;    // null: no signed webhooks
  const push::Dispatcher* push = nullptr;        // null: browser push is off
  notify::DeliveryTasks* tasks = nullptr;        // required when webhooks or push is set
  const notify::NotificationLogWriter* log = nullptr;  // required when push is set
  std::chrono::milliseconds push_limit{10'000};  // each push send
  std::function<Time()> now = [] { return Time::Now(); };  // quiet hours of subscriptions
};

struct TestAlertOutcome {
  std::string alert_id;
  std::vector<notify::ChannelResult> results;  // sorted by channel type
};

class Delivery final : public AlertDelivery {
 public:
  explicit Delivery(DeliveryParts parts) : p_(std::move(parts)) {}

  void Opened(const Context& pass, const AlertOpened& a) override;
  void Resolved(const Context& pass, const AlertResolved& a) override;

  // The test alert: stores an "active" alert row of the tenant marked as a
  // test (no sensor, device or rule), sends it through every enabled channel
  // (scopes ignored, gates applied; ChannelFanout::DispatchTest), and
  // resolves the row again under a fresh 5-second context, whatever became
  // of `ctx` ("[test-alert] failed to auto-resolve synthetic alert %s: %v"
  // when that fails). Fails only when the row cannot be stored.
  StatusOr<TestAlertOutcome> DispatchTestAlert(const Context& ctx, const std::string& tenant_id,
                                               const std::string& severity,
                                               const std::string& message) const;

 private:
  // The push fan-out of one new alert; runs as a delivery task with the
  // tasks' context.
  void DispatchPush(const Context& group, const AlertOpened& a) const;

  DeliveryParts p_;
};

// Adds the notification log's pruning to the engine's tasks: at each Start,
// then every 24 hours until Stop, rows older than 90 days are removed.
void AddNotificationLogPruning(AlertEngine& engine, const notify::NotificationLogWriter& log);

}  // namespace bc::alerting
