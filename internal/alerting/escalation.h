// Escalation: re-notifying people about alerts nobody acknowledged or
// resolved, along the alert's escalation policy.
//
// A policy is an ordered list of steps, each a delay in whole minutes after
// the alert's trigger time and a set of notification channels; it may
// repeat its last step on the last step's own cadence (at least a minute)
// until the alert is acknowledged or resolved. An alert's policy is the one
// of the nearest group on its device's group chain that has one, else the
// tenant's default. The state of an alert lives in the database
// (alerts.escalation_level, alerts.last_escalated_at), so a restart or
// another control server continues from the same point.
//
// The scheduler is a periodic task of the AlertEngine (AddEscalation): each
// tick first tries a database advisory lock (key kEscalationLockKey) on one
// pooled connection, so that among several control servers on one database
// one tick runs at a time; a server that finds the lock taken skips its
// tick. Under the lock a tick reads every open, unacknowledged alert that
// has a policy, plans the steps now due, and carries out the plan with the
// most overdue alerts first, at most `max_alerts` alerts per tick (the rest
// go first at the next tick, so no alert waits behind older ones forever)
// and within a time budget.
//
// Each step is claimed before it is sent: the alert's row moves to the new
// level only while it is still open, unacknowledged and in the state the
// plan was made from. A step is thus sent at most once even when two ticks
// overlap (a lock connection that died lets another server in while the
// first still runs), and acknowledging an alert stops every step not yet
// claimed, also within a tick. Sends run as delivery tasks of the channel
// fan-out; their outcomes go to the notification log.
//
// Log lines start with "[escalation] ". Thread-safety: Escalate runs one
// tick on the calling thread; the engine runs ticks one after another. The
// pure functions may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "db/escalation.h"

namespace bc::notify {
class ChannelFanout;
}  // namespace bc::notify

namespace bc::alerting {

class AlertEngine;

// The advisory lock every control server takes for a tick.
inline constexpr int64_t kEscalationLockKey = 4823519;

struct EscalationStep {
  int64_t after_minutes = 0;             // JSON "after_minutes"
  std::vector<std::string> channel_ids;  // JSON "channel_ids"
};

struct EscalationPolicy {
  std::string tenant_id;
  std::vector<EscalationStep> steps;
  bool repeat_last = false;
};

// Reads a steps document strictly: a JSON array (or null: no steps) of
// objects whose "after_minutes" is a whole number not below 0 (absent or
// null: 0) and whose "channel_ids" is a list of texts (absent or null:
// none); other members are ignored. The error names what is wrong
// ("step 2 has a negative after_minutes").
StatusOr<std::vector<EscalationStep>> DecodeEscalationSteps(const nlohmann::json& doc);

// The scheduler's reading of stored steps: an empty list when the text is
// empty or unreadable.
std::vector<EscalationStep> ParseEscalationSteps(std::string_view raw);

// The tick interval from BRINDLECOT_ESCALATION_POLL_SECS: a whole number of
// seconds above 0; anything else, or nothing, gives 30 seconds.
std::chrono::seconds EscalationPollEvery();

// The highest step number (from 1) whose delay has passed after `elapsed`,
// whatever the earlier steps' delays; 0 when none has.
int EscalationTargetLevel(const std::vector<EscalationStep>& steps, std::chrono::nanoseconds elapsed);
// The step numbers due now, ascending: from level + 1 up to the target.
std::vector<int> StepsToFire(const std::vector<EscalationStep>& steps, std::chrono::nanoseconds elapsed,
                             int level);
// Whether the last step repeats now: the policy repeats, the alert reached
// its last step and escalated before, and the last step's delay (at least
// a minute) has passed since.
bool ShouldRepeatLast(const EscalationPolicy& policy, int level, const std::optional<Time>& last,
                      const Time& now);

using OpenEscalatableAlert = db::EscalationCandidate;

// One message to send: `step` to the channels of `step`, announced and
// recorded as `level`, claimed from the state (`from_level`, `from_last`).
struct EscalationAction {
  std::string alert_id;
  std::string tenant_id;
  std::string device_id;
  std::string severity;
  std::string message;
  int level = 0;
  EscalationStep step;
  int from_level = 0;
  std::optional<Time> from_last;
};

struct EscalationPlan {
  std::vector<EscalationAction> actions;
  size_t alerts_due = 0;  // alerts with something due, the deferred ones included
  size_t deferred = 0;    // alerts left for the next tick by the per-tick limit
};

// Decides what to send at `now`. Alerts with something due are ordered by
// the instant their earliest pending message fell due (oldest first; the
// read order breaks ties), and the first `max_alerts` of them are planned:
// every step due, in order (an old alert seen for the first time gets all
// of its overdue steps), or, when no step is due, one repeat of the last
// step at the alert's level. An alert whose policy is not in `policies`,
// belongs to another tenant or has no steps gets nothing.
EscalationPlan PlanEscalations(const std::vector<OpenEscalatableAlert>& alerts, const Time& now,
                               const std::map<std::string, EscalationPolicy>& policies, size_t max_alerts);

struct EscalationOptions {
  // The tick interval; null: EscalationPollEvery (read at each engine Start).
  std::function<std::chrono::nanoseconds()> poll;
  // The clock of the tick's instant and of its budget; null: Time::Now.
  std::function<Time()> now;
  size_t max_alerts = 500;                         // alerts acted on per tick
  std::chrono::nanoseconds budget = std::chrono::seconds(25);  // for a tick's actions
};

// What one tick did.
struct EscalationTick {
  bool locked = false;  // false: no lock (taken elsewhere, or the attempt failed)
  size_t alerts = 0;    // open alerts with a policy read
  size_t due = 0;       // alerts with something due
  size_t deferred = 0;  // alerts beyond the per-tick limit
  size_t sent = 0;      // steps claimed and handed to the fan-out
  size_t lost = 0;      // steps whose claim found the alert changed
  size_t cut = 0;       // actions left when the budget ran out
};

class EscalationScheduler {
 public:
  // `db` may be null (every tick does nothing); `fanout` may be null (steps
  // are recorded, nothing is sent). Both must outlive the scheduler.
  EscalationScheduler(db::DB* db, const notify::ChannelFanout* fanout, EscalationOptions opts = {});

  // One tick. Logs "[escalation] acquire lock conn: %v", "[escalation] try
  // advisory lock: %v", "[escalation] scan open alerts: %v", "[escalation]
  // record alert=%s level=%d: %v", "[escalation] tick deadline reached; %d
  // action(s) deferred to next tick", "[escalation] advisory unlock: %v".
  EscalationTick Escalate(const Context& ctx);

  std::chrono::nanoseconds Period() const;

 private:
  void RunLocked(const Context& ctx, EscalationTick& tick);
  void Fire(const Context& ctx, const EscalationAction& a) const;
  Time Now() const;

  db::DB* db_;
  const notify::ChannelFanout* fanout_;
  EscalationOptions opts_;
};

// Adds the scheduler's ticks to the engine's tasks (at each Start, then
// every Period, until Stop). The scheduler must outlive the engine's tasks.
void AddEscalation(AlertEngine& engine, EscalationScheduler& scheduler);

}  // namespace bc::alerting
