#include "alerting/escalation.h"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "alerting/engine.h"
#include "base/log.h"
#include "base/strings.h"
#include "db/session_lock.h"
#include "notify/fanout.h"

namespace bc::alerting {

using namespace std::chrono;

namespace {

double Minutes(nanoseconds d) { return static_cast<double>(d.count()) / 60e9; }

// Seconds since the epoch, as a number that orders instants.
double Seconds(const Time& t) { return static_cast<double>(t.unix_sec) + t.nsec / 1e9; }

nanoseconds Between(const Time& from, const Time& to) { return nanoseconds(to.UnixNano() - from.UnixNano()); }

// The database keeps microseconds: an instant it stores and gives back must
// compare equal to the one the tick holds.
Time ToMicros(const Time& t) { return Time{t.unix_sec, t.nsec / 1000 * 1000, 0}; }

// The repeat interval of a policy's last step, in minutes.
double RepeatMinutes(const EscalationPolicy& p) {
  return std::max<double>(1.0, static_cast<double>(p.steps.back().after_minutes));
}

}  // namespace

StatusOr<std::vector<EscalationStep>> DecodeEscalationSteps(const nlohmann::json& doc) {
  std::vector<EscalationStep> out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) return Fail(Error::New("steps is not an array"));
  for (size_t i = 0; i < doc.size(); ++i) {
    const auto& s = doc[i];
    const size_t n = i + 1;
    if (!s.is_object()) return Fail(Errorf("step {} is not an object", n));
    EscalationStep step;
    if (auto it = s.find("after_minutes"); it != s.end() && !it->is_null()) {
      if (it->is_number_unsigned()) {
        if (it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          return Fail(Errorf("step {} has an after_minutes that is too large", n));
        }
        step.after_minutes = static_cast<int64_t>(it->get<uint64_t>());
      } else if (it->is_number_integer()) {
        step.after_minutes = it->get<int64_t>();
      } else {
        return Fail(Errorf("step {} has an after_minutes that is not a whole number", n));
      }
      if (step.after_minutes < 0) return Fail(Errorf("step {} has a negative after_minutes", n));
    }
    if (auto it = s.find("channel_ids"); it != s.end() && !it->is_null()) {
      if (!it->is_array()) return Fail(Errorf("step {} has channel_ids that is not a list", n));
      for (const auto& id : *it) {
        if (!id.is_string()) return Fail(Errorf("step {} has a channel id that is not a text", n));
        step.channel_ids.push_back(id.get<std::string>());
      }
    }
    out.push_back(std::move(step));
  }
  return out;
}

std::vector<EscalationStep> ParseEscalationSteps(std::string_view raw) {
  if (raw.empty()) return {};
  auto doc = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return {};
  auto steps = DecodeEscalationSteps(doc);
  return steps ? std::move(*steps) : std::vector<EscalationStep>{};
}

seconds EscalationPollEvery() {
  long long n = 0;
  if (ParseInt64(Getenv("BRINDLECOT_ESCALATION_POLL_SECS"), n) && n > 0) return seconds(n);
  return seconds(30);
}

int EscalationTargetLevel(const std::vector<EscalationStep>& steps, nanoseconds elapsed) {
  const double minutes = Minutes(elapsed);
  int target = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (static_cast<double>(steps[i].after_minutes) <= minutes) target = static_cast<int>(i + 1);
  }
  return target;
}

std::vector<int> StepsToFire(const std::vector<EscalationStep>& steps, nanoseconds elapsed, int level) {
  std::vector<int> out;
  for (int k = std::max(level, 0) + 1, target = EscalationTargetLevel(steps, elapsed); k <= target; ++k) {
    out.push_back(k);
  }
  return out;
}

bool ShouldRepeatLast(const EscalationPolicy& policy, int level, const std::optional<Time>& last,
                      const Time& now) {
  if (!policy.repeat_last || policy.steps.empty() || !last) return false;
  if (level < static_cast<int>(policy.steps.size())) return false;
  return Minutes(Between(*last, now)) >= RepeatMinutes(policy);
}

EscalationPlan PlanEscalations(const std::vector<OpenEscalatableAlert>& alerts, const Time& now,
                               const std::map<std::string, EscalationPolicy>& policies, size_t max_alerts) {
  struct Due {
    double at;  // when its earliest pending message fell due
    size_t order;
    std::vector<EscalationAction> actions;
  };
  std::vector<Due> due;
  for (size_t i = 0; i < alerts.size(); ++i) {
    const auto& a = alerts[i];
    auto it = policies.find(a.policy_id);
    if (it == policies.end() || it->second.tenant_id != a.tenant_id || it->second.steps.empty()) continue;
    const EscalationPolicy& p = it->second;
    auto action = [&](int level, const EscalationStep& step, int from_level, std::optional<Time> from_last) {
      return EscalationAction{a.id, a.tenant_id, a.device_id, a.severity, a.message,
                              level, step, from_level, std::move(from_last)};
    };
    Due d{0, i, {}};
    const auto fire = StepsToFire(p.steps, Between(a.triggered_at, now), a.level);
    if (!fire.empty()) {
      int64_t earliest = std::numeric_limits<int64_t>::max();
      int from_level = a.level;
      std::optional<Time> from_last = a.last_escalated_at;
      for (int k : fire) {
        const EscalationStep& step = p.steps[k - 1];
        earliest = std::min(earliest, step.after_minutes);
        d.actions.push_back(action(k, step, from_level, from_last));
        from_level = k;
        from_last = now;
      }
      d.at = Seconds(a.triggered_at) + static_cast<double>(earliest) * 60;
    } else if (ShouldRepeatLast(p, a.level, a.last_escalated_at, now)) {
      d.actions.push_back(action(a.level, p.steps.back(), a.level, a.last_escalated_at));
      d.at = Seconds(*a.last_escalated_at) + RepeatMinutes(p) * 60;
    } else {
      continue;
    }
    due.push_back(std::move(d));
  }
  std::stable_sort(due.begin(), due.end(), [](const Due& x, const Due& y) { return x.at < y.at; });

  EscalationPlan plan;
  plan.alerts_due = due.size();
  const size_t take = std::min(due.size(), max_alerts);
  plan.deferred = due.size() - take;
  for (size_t i = 0; i < take; ++i) {
    for (auto& act : due[i].actions) plan.actions.push_back(std::move(act));
  }
  return plan;
}

EscalationScheduler::EscalationScheduler(db::DB* db, const notify::ChannelFanout* fanout, EscalationOptions opts)
    : db_(db), fanout_(fanout), opts_(std::move(opts)) {}

nanoseconds EscalationScheduler::Period() const {
  return opts_.poll ? opts_.poll() : nanoseconds(EscalationPollEvery());
}

Time EscalationScheduler::Now() const { return opts_.now ? opts_.now() : Time::Now(); }

EscalationTick EscalationScheduler::Escalate(const Context& ctx) {
  EscalationTick tick;
  if (!db_) return tick;
  auto conn = db_->pool().Acquire(ctx);
  if (!conn) {
    Logf("[escalation] acquire lock conn: {}", conn.error().Message());
    return tick;
  }
  auto lock = db::SessionLock::Try(std::move(*conn), ctx, kEscalationLockKey);
  if (!lock) {
    Logf("[escalation] try advisory lock: {}", lock.error().Message());
    return tick;
  }
  if (!*lock) return tick;  // another control server escalates now
  tick.locked = true;
  RunLocked(ctx, tick);
  if (auto st = (*lock)->Release(); !st) Logf("[escalation] advisory unlock: {}", st.error().Message());
  return tick;
}

void EscalationScheduler::RunLocked(const Context& ctx, EscalationTick& tick) {
  auto open = db::EscalationOpenAlerts(*db_, ctx);
  if (!open) {
    Logf("[escalation] scan open alerts: {}", open.error().Message());
    return;
  }
  tick.alerts = open->size();
  const Time now = ToMicros(Now());

  std::map<std::string, EscalationPolicy> policies;
  std::set<std::string> ids;
  for (const auto& a : *open) ids.insert(a.policy_id);
  if (!ids.empty()) {
    // A failed read leaves every alert without a policy this tick.
    auto stored = db::EscalationPoliciesByID(*db_, ctx, std::vector<std::string>(ids.begin(), ids.end()));
    if (!stored) {
      Logf("[escalation] load policies: {}", stored.error().Message());
    } else {
      for (auto& p : *stored) {
        policies[p.id] = EscalationPolicy{p.tenant_id, ParseEscalationSteps(p.steps.bytes), p.repeat_last};
      }
    }
  }

  EscalationPlan plan = PlanEscalations(*open, now, policies, opts_.max_alerts);
  tick.due = plan.alerts_due;
  tick.deferred = plan.deferred;
  if (plan.deferred > 0) {
    Logf("[escalation] {} alert(s) due beyond the limit of {} per tick; deferred to next tick", plan.deferred,
         opts_.max_alerts);
  }

  for (size_t i = 0; i < plan.actions.size(); ++i) {
    const auto& act = plan.actions[i];
    if (Between(now, Now()) > opts_.budget) {
      tick.cut = plan.actions.size() - i;
      Logf("[escalation] tick deadline reached; {} action(s) deferred to next tick", tick.cut);
      return;
    }
    auto claimed = db::EscalationClaim(*db_, ctx, act.alert_id, act.from_level, act.from_last, act.level, now);
    if (!claimed) {
      Logf("[escalation] record alert={} level={}: {}", act.alert_id, act.level, claimed.error().Message());
      continue;
    }
    if (!*claimed) {  // acknowledged, resolved or escalated elsewhere since the plan
      ++tick.lost;
      continue;
    }
    Fire(ctx, act);
    ++tick.sent;
  }
}

void EscalationScheduler::Fire(const Context& ctx, const EscalationAction& a) const {
  if (a.step.channel_ids.empty()) return;
  Logf("[escalation] alert={} firing step {} ({} channel(s))", a.alert_id, a.level, a.step.channel_ids.size());
  if (!fanout_) return;
  notify::FanoutRequest req{a.tenant_id, a.alert_id, a.device_id, a.severity,
                            fmt::format("[ESCALATION step {}] {}", a.level, a.message)};
  req.channel_ids = std::set<std::string>(a.step.channel_ids.begin(), a.step.channel_ids.end());
  req.escalation = true;
  fanout_->DispatchToChannels(ctx, req);
}

void AddEscalation(AlertEngine& engine, EscalationScheduler& scheduler) {
  engine.AddTask([&scheduler] { return scheduler.Period(); },
                 [&scheduler](const Context& ctx) { (void)scheduler.Escalate(ctx); });
}

}  // namespace bc::alerting
