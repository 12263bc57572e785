#include "notify/fanout.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/log.h"
#include "db/alert_delivery.h"
#include "notify/gate.h"

namespace bc::notify {

ChannelFanout::ChannelFanout(db::DB* db, const Notifier& notifier, const NotificationLogWriter& log,
                             DeliveryTasks& tasks, Options opts)
    : db_(db), notifier_(notifier), log_(log), tasks_(tasks), opts_(std::move(opts)) {}

ChannelFanout::AlertInfo ChannelFanout::ReadAlert(const Context& ctx, const std::string& alert_id) const {
  AlertInfo out;
  if (!db_ || alert_id.empty()) return out;
  auto info = db::AlertDeliveryInfoGet(*db_, ctx, alert_id);
  if (!info) return out;
  out.meta = AlertMeta{alert_id, info->device_name, info->device_address, info->sensor_name, info->status,
                       info->triggered_at};
  out.fired_message = info->message;
  return out;
}

AlertMeta ChannelFanout::ResolveAlertMeta(const Context& ctx, const std::string& alert_id) const {
  return ReadAlert(ctx, alert_id).meta;
}

std::set<std::string> ChannelFanout::GroupChain(const Context& ctx, const std::string& device_id) const {
  if (!db_ || device_id.empty()) return {};
  auto chain = db::DeviceGroupChain(*db_, ctx, device_id);
  if (!chain) {
    Logf("[alert-engine] resolveGroupChain device={}: {}", device_id, chain.error().Message());
    return {};
  }
  return std::set<std::string>(chain->begin(), chain->end());
}

void ChannelFanout::Record(const std::string& tenant, const std::string& alert,
                           const db::NotificationChannel& ch, const std::string& destination,
                           std::string_view status, const std::string& error) const {
  log_.Write(db::NotificationLogEntry{tenant, alert, ch.channel_type, destination, std::string(status), error});
}

void ChannelFanout::DispatchToChannels(const Context& ctx, const FanoutRequest& req) const {
  if (!db_) return;
  auto channels = db::NotificationChannelsEnabled(*db_, ctx, req.tenant_id);
  if (!channels) {
    Logf("[alert-engine] load notification configs tenant={}: {}", req.tenant_id, channels.error().Message());
    return;
  }
  if (channels->empty()) return;
  bool scoped = std::any_of(channels->begin(), channels->end(),
                            [](const db::NotificationChannel& c) { return !c.group_ids.empty(); });
  std::set<std::string> chain;
  if (scoped && !req.escalation) chain = GroupChain(ctx, req.device_id);
  auto alert = std::make_shared<const AlertInfo>(ReadAlert(ctx, req.alert_id));
  const Time now = opts_.now();

  for (auto& ch : *channels) {
    if (req.channel_ids && !req.channel_ids->count(ch.id)) continue;
    if (!ChannelMatchesGroupChain(ch.group_ids, chain, req.escalation)) continue;
    std::string destination = ChannelDestination(ch.channel_type, ch.config.bytes);
    if (!req.recovery) {
      auto reason = NotificationGateReason(ch.config.bytes, req.severity, now, req.escalation);
      if (!reason.empty()) {
        Record(req.tenant_id, req.alert_id, ch, destination, kSuppressed, reason);
        continue;
      }
    }
    tasks_.Start([this, ch = std::move(ch), destination = std::move(destination), alert, req](const Context& group) {
      auto [ctx, cancel] = WithTimeout(group, opts_.send_limit);
      Notification n{req.severity, req.message, alert->meta};
      Status st = ch.config_error ? Status(Fail(*ch.config_error))
                  : req.recovery  ? notifier_.DispatchResolve(ctx, ch.channel_type, ch.config.bytes, n,
                                                             alert->fired_message)
                                  : notifier_.Dispatch(ctx, ch.channel_type, ch.config.bytes, n);
      cancel();
      if (!st) {
        Logf("[alert-engine] notify channel={} tenant={}: {}", ch.channel_type, req.tenant_id,
             st.error().Message());
        Record(req.tenant_id, req.alert_id, ch, destination, kFailed, st.error().Message());
      } else {
        Record(req.tenant_id, req.alert_id, ch, destination, kDelivered, "");
      }
    });
  }
}

std::vector<ChannelResult> ChannelFanout::DispatchTest(const Context& ctx, const std::string& tenant_id,
                                                       const std::string& alert_id, const std::string& severity,
                                                       const std::string& message) const {
  if (!db_) return {};
  auto channels = db::NotificationChannelsEnabled(*db_, ctx, tenant_id);
  if (!channels || channels->empty()) return {};
  const Time now = opts_.now();
  auto [shared, cancel] = WithTimeout(ctx, opts_.test_limit);
  const AlertMeta meta = ResolveAlertMeta(shared, alert_id);

  std::vector<ChannelResult> results(channels->size());
  std::mutex mu;
  std::condition_variable cv;
  size_t running = 0;
  for (size_t i = 0; i < channels->size(); ++i) {
    const auto& ch = (*channels)[i];
    results[i].channel = ch.channel_type;
    std::string destination = ChannelDestination(ch.channel_type, ch.config.bytes);
    auto reason = NotificationGateReason(ch.config.bytes, severity, now, false);
    if (!reason.empty()) {
      results[i].gated = true;
      Record(tenant_id, alert_id, ch, destination, kSuppressed, reason);
      continue;
    }
    {
      std::lock_guard lk(mu);
      ++running;
    }
    tasks_.Start([&, i, destination = std::move(destination)](const Context&) {
      const auto& c = (*channels)[i];
      Status st = c.config_error ? Status(Fail(*c.config_error))
                                 : notifier_.Dispatch(shared, c.channel_type, c.config.bytes,
                                                      Notification{severity, message, meta});
      if (!st) {
        results[i].error = st.error().Message();
        Record(tenant_id, alert_id, c, destination, kFailed, results[i].error);
      } else {
        results[i].delivered = true;
        Record(tenant_id, alert_id, c, destination, kDelivered, "");
      }
      std::lock_guard lk(mu);
      if (--running == 0) cv.notify_all();
    });
  }
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return running == 0; });
  }
  cancel();
  std::stable_sort(results.begin(), results.end(),
                   [](const ChannelResult& a, const ChannelResult& b) { return a.channel < b.channel; });
  return results;
}

Status ChannelFanout::TestChannel(const Context& ctx, const std::string& tenant_id,
                                  const db::NotificationChannel& ch) const {
  std::string destination = ChannelDestination(ch.channel_type, ch.config.bytes);
  Status st = ch.config_error ? Status(Fail(*ch.config_error))
                              : notifier_.Dispatch(ctx, ch.channel_type, ch.config.bytes,
                                                   Notification{"info", "Brindlecot test notification", {}});
  if (!st) {
    Logf("[notifications] test dispatch error: {}", st.error().Message());
    Record(tenant_id, "", ch, destination, kFailed, st.error().Message());
  } else {
    Record(tenant_id, "", ch, destination, kDelivered, "");
  }
  return st;
}

}  // namespace bc::notify
