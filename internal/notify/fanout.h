// The channel fan-out of alert delivery: which of a tenant's channels an
// alert reaches, one delivery task per channel, and one notification log row
// per outcome ("delivered", "failed", or "suppressed" with the gate's
// reason). New alerts, recoveries and escalation steps go through
// DispatchToChannels; the test alert through DispatchTest; the channel test
// route through TestChannel.
//
// DispatchToChannels blocks its caller only for three store reads (the
// enabled channels, the device's group chain, the alert's names); each send
// then runs as a task of DeliveryTasks with a deadline of its own from the
// task group's context, never from the caller's, so a delivery outlives the
// evaluation pass that started it and is cut only by its deadline or by
// the server's shutdown.
//
// Thread-safety: const members may be called from any number of threads.
// The store, notifier, writer and tasks must outlive the fan-out and every
// task it started (shut the tasks down first).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/timefmt.h"
#include "db/db.h"
#include "db/notification_channels.h"
#include "notify/alert_meta.h"
#include "notify/delivery_tasks.h"
#include "notify/dispatch.h"
#include "notify/notification_log.h"

namespace bc::notify {

struct FanoutRequest {
  std::string tenant_id;
  std::string alert_id;
  std::string device_id;  // for the group scope; may be empty
  std::string severity;
  std::string message;
  bool recovery = false;  // a resolved alert: no gates, the recovery form of each kind
  std::optional<std::set<std::string>> channel_ids;  // only these channels (an escalation step)
  bool escalation = false;  // every channel in scope, no quiet hours
};

// The outcome of one channel in a test alert.
struct ChannelResult {
  std::string channel;  // the channel type
  bool delivered = false;
  bool gated = false;
  std::string error;  // empty when none
};

class ChannelFanout {
 public:
  struct Options {
    std::chrono::milliseconds send_limit{15'000};  // each delivery task
    std::chrono::milliseconds test_limit{10'000};  // all sends of one test alert together
    std::function<Time()> now = [] { return Time::Now(); };
  };

  // `db` may be null: nothing is read, sent or written.
  ChannelFanout(db::DB* db, const Notifier& notifier, const NotificationLogWriter& log, DeliveryTasks& tasks,
                Options opts);

  // A failed channel read is logged ("[alert-engine] load notification
  // configs tenant=%s: %v") and ends the fan-out; a failed group-chain read
  // is logged and leaves the chain empty.
  void DispatchToChannels(const Context& ctx, const FanoutRequest& req) const;

  // Sends a test alert to every enabled channel of the tenant, scopes
  // ignored, gates applied; waits for the sends, which share one deadline
  // (test_limit, from `ctx`). Results sorted by channel type, stably.
  std::vector<ChannelResult> DispatchTest(const Context& ctx, const std::string& tenant_id,
                                          const std::string& alert_id, const std::string& severity,
                                          const std::string& message) const;

  // The channel test route: "Brindlecot test notification" of severity
  // "info" through one channel, gates and `enabled` ignored, with its log row
  // ("[notifications] test dispatch error: %v" on failure).
  Status TestChannel(const Context& ctx, const std::string& tenant_id, const db::NotificationChannel& ch) const;

  // The alert as its notifications describe it; every field empty (the id
  // too) when it cannot be read.
  AlertMeta ResolveAlertMeta(const Context& ctx, const std::string& alert_id) const;

 private:
  struct AlertInfo {
    AlertMeta meta;
    std::string fired_message;
  };
  AlertInfo ReadAlert(const Context& ctx, const std::string& alert_id) const;
  std::set<std::string> GroupChain(const Context& ctx, const std::string& device_id) const;
  void Record(const std::string& tenant, const std::string& alert, const db::NotificationChannel& ch,
              const std::string& destination, std::string_view status, const std::string& error) const;

  db::DB* db_;
  const Notifier& notifier_;
  const NotificationLogWriter& log_;
  DeliveryTasks& tasks_;
  Options opts_;
};

}  // namespace bc::notify
