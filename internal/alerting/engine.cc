#include "alerting/engine.h"

#include <unordered_map>

#include <fmt/format.h>

#include "alerting/rules_by_sensor.h"
#include "alerting/windows.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "db/alert_rules.h"
#include "db/alert_scan.h"
#include "db/alerts.h"
#include "db/maintenance.h"

namespace bc::alerting {

using namespace std::chrono;
using Steady = steady_clock;

std::chrono::seconds AlertPollEvery() {
  long long n = 0;
  if (ParseInt64(Getenv("BRINDLECOT_ALERT_POLL_SECS"), n) && n > 0) return seconds(n);
  return seconds(30);
}

// What one pass keeps beside its statistics: the wall-clock time against
// which recurring windows are judged (read once per pass) and their
// verdicts, which are the same for every sensor the window covers.
struct AlertEngine::PassState {
  system_clock::time_point now;
  std::unordered_map<std::string, bool> recurring;  // cron + length -> active
};

AlertEngine::AlertEngine(db::DB* db, AlertEngineOptions opts)
    : db_(db),
      opts_(std::move(opts)),
      cron_zone_(opts_.cron_zone.empty() ? LocalZone() : FindZone(opts_.cron_zone)) {
  auto poll = opts_.poll;
  evaluation_ = std::make_unique<PeriodicTask>(
      opts_.loop,
      [poll]() -> nanoseconds { return poll ? poll() : nanoseconds(AlertPollEvery()); },
      [this](const Context& ctx) { Evaluate(ctx); });
}

AlertEngine::~AlertEngine() { Stop(); }

void AlertEngine::AddTask(std::function<nanoseconds()> period,
                          std::function<void(const Context&)> run) {
  tasks_.push_back(std::make_unique<PeriodicTask>(opts_.loop, std::move(period), std::move(run)));
}

void AlertEngine::Start(const Context& ctx) {
  std::lock_guard lk(mu_);
  if (running_) return;
  running_ = true;
  Reload(ctx);
  auto [task_ctx, cancel] = WithCancel(ctx);
  cancel_ = cancel;
  evaluation_->Start(task_ctx);
  for (auto& t : tasks_) t->Start(task_ctx);
}

void AlertEngine::Stop() {
  CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    cancel = std::move(cancel_);
    cancel_ = nullptr;
    running_ = false;
  }
  if (cancel) cancel();
  evaluation_->Stop();
  for (auto& t : tasks_) t->Stop();
}

// Under mu_ (Start holds it).
void AlertEngine::Reload(const Context& ctx) {
  if (!db_) return;
  auto open = db::AlertOpenBySensor(*db_, ctx);
  if (!open) {
    Logf("[alert-engine] reloadActiveAlerts: {}", open.error().Message());
    return;
  }
  int added = 0;
  for (auto& [sensor, alert] : *open) added += active_.emplace(sensor, alert).second;
  if (added > 0) Logf("[alert-engine] rehydrated {} open alert(s) from DB on startup", added);
}

std::optional<std::string> AlertEngine::OpenAlertOf(const std::string& sensor_id) const {
  std::lock_guard lk(mu_);
  auto it = active_.find(sensor_id);
  if (it == active_.end()) return std::nullopt;
  return it->second;
}

size_t AlertEngine::OpenAlertCount() const {
  std::lock_guard lk(mu_);
  return active_.size();
}

PassStats AlertEngine::Evaluate(const Context& ctx) {
  PassStats stats;
  if (!db_) return stats;

  auto t0 = Steady::now();
  // The rules, grouped by sensor in the order the database gave them.
  RulesBySensor rules_by_sensor;
  auto rules = db::AlertRulesEnabled(*db_, ctx);
  if (!rules) {
    Logf("[alert-engine] loadRules: {} — evaluating sensor-config thresholds only",
         rules.error().Message());
  } else {
    stats.rules = rules->size();
    rules_by_sensor = RulesBySensor(std::move(*rules));
  }
  auto t1 = Steady::now();
  stats.rules_read = t1 - t0;

  auto sensors = db::ScanAlertSensors(*db_, ctx, [](const Error& e) {
    Logf("[alert-engine] scan: {}", e.Message());
  });
  auto t2 = Steady::now();
  stats.sensors_read = t2 - t1;
  if (!sensors) {
    Logf("[alert-engine] sensor scan: {}", sensors.error().Message());
    return stats;
  }
  stats.scanned = true;
  stats.sensors = sensors->rows().size();

  PassState pass;
  pass.now = opts_.wall_clock ? opts_.wall_clock() : system_clock::now();
  ConfigThresholds cfg;
  for (const auto& row : sensors->rows()) {
    if (ctx.Done()) break;  // stopping: every further database call would fail
    const bool down = StatusIsDown(row.status);
    std::optional<EffectiveRule> fired;
    if (down || row.has_value) {
      cfg.err_threshold = row.cfg_err_threshold;
      cfg.warn_threshold = row.cfg_warn_threshold;
      cfg.threshold = row.cfg_threshold;
      fired = PickFiringRuleFor(rules_by_sensor.Of(row.sensor_id), cfg, row.has_value, down,
                                row.value);
    }
    std::optional<std::string> open_id;
    {
      std::lock_guard lk(mu_);
      auto it = active_.find(row.sensor_id);
      if (it != active_.end()) open_id = it->second;
    }
    if (fired) {
      ++stats.firing;
      // A firing sensor keeps its open alert as it is, whatever rule fires.
      if (open_id) continue;
      auto a0 = Steady::now();
      const db::AlertScanSensor s = row.Record();
      if (InMaintenance(ctx, s, pass)) {
        ++stats.in_maintenance;
      } else {
        Open(ctx, s, *fired, stats);
      }
      stats.act += Steady::now() - a0;
    } else if (open_id) {
      auto a0 = Steady::now();
      Resolve(ctx, row.Record(), *open_id, stats);
      stats.act += Steady::now() - a0;
    }
  }
  stats.decide = (Steady::now() - t2) - stats.act;
  return stats;
}

bool AlertEngine::InMaintenance(const Context& ctx, const db::AlertScanSensor& s,
                                PassState& pass) {
  auto m = db::MaintenanceForSensor(*db_, ctx, s.sensor_id);
  if (!m) return false;  // treated as outside maintenance
  if (m->one_off_active) return true;
  for (const auto& r : m->recurring) {
    std::string key = r.cron;
    key.push_back('\0');
    key += std::to_string(r.length.count());
    auto it = pass.recurring.find(key);
    if (it == pass.recurring.end()) {
      it = pass.recurring
               .emplace(std::move(key),
                        RecurringWindowActive(r.cron, r.length, pass.now, cron_zone_))
               .first;
    }
    if (it->second) return true;
  }
  return false;
}

void AlertEngine::Open(const Context& ctx, const db::AlertScanSensor& s,
                       const EffectiveRule& rule, PassStats& stats) {
  const double value = s.has_value ? s.value : 0;
  const std::string message =
      rule.message && !rule.message->empty()
          ? *rule.message
          : BuildAlertMessage(rule, value, s.device_name, s.device_address, s.sensor_name);
  auto created = db::AlertCreate(*db_, ctx, s.tenant_id, rule.id, s.sensor_id, s.device_id,
                                 rule.severity, message, value, rule.threshold);
  if (!created) {
    Logf("[alert-engine] AlertCreate sensor={} rule={}: {}", s.sensor_id, Quote(rule.id),
         created.error().Message());
    return;
  }
  const std::string& id = created->id;
  std::optional<std::string> parent;
  {
    std::lock_guard lk(mu_);
    active_[s.sensor_id] = id;
    if (created->created && !s.dependency_sensor_id.empty()) {
      auto it = active_.find(s.dependency_sensor_id);
      if (it != active_.end()) parent = it->second;
    }
  }
  if (!created->created) {
    // Another control server opened it; that one announced and delivered it.
    ++stats.taken_over;
    Logf("[alert-engine] alert already open sensor={} alertID={}", s.sensor_id, id);
    return;
  }
  ++stats.opened;
  AlertAnnouncement note{s.tenant_id, id, s.sensor_id, s.device_id, rule.severity, message,
                         parent.has_value()};
  if (parent) {
    ++stats.suppressed;
    if (auto st = db::AlertSetSuppressedBy(*db_, ctx, id, *parent); !st) {
      Logf("[alert-engine] setSuppressedBy alert={}: {}", id, st.error().Message());
    }
    Logf("[alert-engine] alert suppressed sensor={} alertID={} by={}", s.sensor_id, id, *parent);
    if (announcer_) announcer_->AnnounceAlert(note);
    return;
  }
  Logf("[alert-engine] alert created sensor={} alertID={} severity={}", s.sensor_id, id,
       rule.severity);
  if (announcer_) announcer_->AnnounceAlert(note);
  if (delivery_) {
    delivery_->Opened(ctx, AlertOpened{s.tenant_id, id, s.sensor_id, s.device_id, s.device_name,
                                       s.device_address, s.sensor_name, s.status, rule.id,
                                       rule.condition, rule.severity, message, value,
                                       rule.threshold});
  }
}

void AlertEngine::Resolve(const Context& ctx, const db::AlertScanSensor& s,
                          const std::string& alert_id, PassStats& stats) {
  auto forget = [&] {
    std::lock_guard lk(mu_);
    auto it = active_.find(s.sensor_id);
    if (it != active_.end() && it->second == alert_id) active_.erase(it);
  };
  if (auto st = db::AlertResolve(*db_, ctx, s.tenant_id, alert_id); !st) {
    Logf("[alert-engine] AlertResolve sensor={}: {}", s.sensor_id, st.error().Message());
    // Resolved behind the engine's back (by a user, another server) or gone:
    // forget it silently; the sensor may alert again. Else retry next pass.
    if (st.error().Is(db::ErrInvalidState()) || st.error().Is(db::ErrNotFound())) forget();
    return;
  }
  forget();
  ++stats.resolved;
  Logf("[alert-engine] alert resolved sensor={} alertID={}", s.sensor_id, alert_id);
  if (delivery_) {
    delivery_->Resolved(ctx, AlertResolved{s.tenant_id, alert_id, s.sensor_id, s.device_id,
                                           s.device_name, s.device_address, s.sensor_name,
                                           s.status,
                                           RecoveryMessage(s.device_name, s.device_address,
                                                           s.sensor_name),
                                           s.has_value ? s.value : 0});
  }
}

}  // namespace bc::alerting
