#include "alerting/delivery.h"

#include <memory>

#include "base/log.h"
#include "base/url.h"
#include "db/alert_delivery.h"
#include "db/push_subscriptions.h"
#include "models/models.h"
#include "notify/delivery_tasks.h"
#include "notify/gate.h"
#include "notify/notification_log.h"
#include "notify/severity.h"
#include "push/dispatcher.h"
#include "push/payload.h"
#include "webhooks/event.h"
#include "webhooks/webhooks.h"

namespace bc::alerting {

namespace {

// The webhook look-up runs with the pass's context (Stop ends it); the
// deliveries it starts run on the tasks' own.
void SendEvent(const DeliveryParts& p, const Context& pass, webhooks::AlertEvent event) {
  if (!p.webhooks || !p.tasks) return;
  const webhooks::Sender* sender = p.webhooks;
  p.tasks->Start([sender, pass, event = std::move(event)](const Context&) { sender->Dispatch(pass, event); });
}

}  // namespace

void Delivery::Opened(const Context& pass, const AlertOpened& a) {
  webhooks::AlertEvent event;
  event.event = "alert.triggered";
  event.tenant_id = a.tenant_id;
  event.alert = webhooks::AlertPayload{a.alert_id,    a.sensor_name, a.device_name, a.device_address,
                                       a.sensor_status, a.severity,  a.message,     a.value,
                                       a.threshold,   ""};
  SendEvent(p_, pass, std::move(event));

  if (p_.push && p_.db && p_.tasks) {
    p_.tasks->Start([this, a](const Context& group) { DispatchPush(group, a); });
  }

  if (p_.channels) {
    p_.channels->DispatchToChannels(pass, notify::FanoutRequest{a.tenant_id, a.alert_id, a.device_id,
                                                                a.severity, a.message});
  }
}

void Delivery::Resolved(const Context& pass, const AlertResolved& a) {
  webhooks::AlertEvent event;
  event.event = "alert.resolved";
  event.tenant_id = a.tenant_id;
  event.alert = webhooks::AlertPayload{a.alert_id, a.sensor_name, a.device_name, a.device_address,
                                       a.sensor_status, "", a.message, a.value, 0, ""};
  SendEvent(p_, pass, std::move(event));

  if (p_.channels) {
    notify::FanoutRequest req{a.tenant_id, a.alert_id, a.device_id, "", a.message};
    req.recovery = true;
    p_.channels->DispatchToChannels(pass, req);
  }
}

void Delivery::DispatchPush(const Context& group, const AlertOpened& a) const {
  auto [ctx, cancel] = WithTimeout(group, p_.push_limit);
  auto subs = db::PushSubscriptionListForTenant(*p_.db, ctx, a.tenant_id);
  cancel();
  if (!subs) {
    Logf("[alert-engine] push list for tenant={}: {}", a.tenant_id, subs.error().Message());
    return;
  }
  if (subs->empty()) return;

  models::Alert alert;
  alert.id = a.alert_id;
  alert.severity = a.severity;
  alert.message = a.message;
  models::Device device;
  device.id = a.device_id;
  models::Sensor sensor;
  sensor.id = a.sensor_id;
  auto payload = std::make_shared<const std::string>(push::BuildAlertPayload(
      alert, a.device_id.empty() ? nullptr : &device, a.sensor_id.empty() ? nullptr : &sensor));

  const Time now = p_.now();
  int queued = 0, filtered = 0;
  for (auto& sub : *subs) {
    if (!notify::SeverityAtLeast(a.severity, sub.min_severity) ||
        notify::InQuietWindow(now, sub.quiet_hours_start.value_or(""), sub.quiet_hours_end.value_or(""),
                              sub.quiet_tz.value_or(""))) {
      ++filtered;
      continue;
    }
    ++queued;
    p_.tasks->Start([this, sub = std::move(sub), payload, tenant = a.tenant_id,
                     alert_id = a.alert_id](const Context& group) {
      auto [ctx, cancel] = WithTimeout(group, p_.push_limit);
      Status st = p_.push->Send(ctx, sub, *payload);
      cancel();
      db::NotificationLogEntry row{tenant, alert_id, "webpush", notify::WebhookHost(sub.endpoint),
                                   std::string(st ? notify::kDelivered : notify::kFailed), ""};
      if (!st) {
        // The endpoint's path identifies the browser: the log shows its host.
        Logf("[alert-engine] push send to {}: {}", URLForLog(sub.endpoint), st.error().Message());
        row.error_message = st.error().Message();
      }
      p_.log->Write(row);
    });
  }
  Logf("[alert-engine] push dispatch tenant={} alert={} queued={} filtered={}", a.tenant_id, a.alert_id, queued,
       filtered);
}

StatusOr<TestAlertOutcome> Delivery::DispatchTestAlert(const Context& ctx, const std::string& tenant_id,
                                                       const std::string& severity,
                                                       const std::string& message) const {
  const std::string sev = severity.empty() ? "warning" : severity;
  if (!p_.db) return Fail(Error::New("test alert: no store"));
  auto id = db::TestAlertCreate(*p_.db, ctx, tenant_id, sev, message);
  if (!id) return Fail(id.error());
  TestAlertOutcome out{*id, {}};
  if (p_.channels) out.results = p_.channels->DispatchTest(ctx, tenant_id, *id, sev, message);
  // Resolved whatever became of the request.
  auto [rctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  if (auto st = db::TestAlertResolve(*p_.db, rctx, *id); !st) {
    Logf("[test-alert] failed to auto-resolve synthetic alert {}: {}", *id, st.error().Message());
  }
  cancel();
  return out;
}

void AddNotificationLogPruning(AlertEngine& engine, const notify::NotificationLogWriter& log) {
  engine.AddTask([]() -> std::chrono::nanoseconds { return std::chrono::hours(24); },
                 [&log](const Context& ctx) { (void)log.Prune(ctx); });
}

}  // namespace bc::alerting
