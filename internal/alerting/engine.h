// AlertEngine: turns measurements into alerts.
//
// Its evaluation task runs one pass at start and then every poll period
// (BRINDLECOT_ALERT_POLL_SECS, 30 s by default). A pass reads every enabled
// threshold rule and every sensor that is not paused with its newest sample
// of the last five minutes, decides per sensor whether a rule fires (a down
// status always does), opens at most one alert per sensor and resolves the
// open alert once its sensor stops firing. No alert opens for a sensor inside
// a maintenance window (one-off, or recurring on a cron expression read on
// the wall clock of the process's zone). A new alert whose sensor depends on
// a sensor with an open alert is stored as suppressed by that alert.
//
// What goes out: every new alert is announced (AlertAnnouncer, suppressed or
// not); every new alert that is not suppressed, and every resolution, goes
// to delivery (AlertDelivery). See alerting/events.h for both seams.
//
// The engine remembers which sensor has which open alert (sensor id ->
// alert id, under one mutex); the database stays the record of truth and the
// memory is rebuilt from it at each Start. The schema holds at most one open
// alert per sensor, so engines of several control servers on one database
// share the sensor's one alert: the engine that did not open it takes its id
// over without announcing or delivering it.
//
// Tasks: the evaluation task and any task added with AddTask (escalation,
// notification-log pruning) run on a bc::Loop (base/periodic.h): each on a loop
// thread of its own unless the options name a loop, as tests do with a
// bc::testing::ManualLoop. Failures inside a pass are logged with the prefix
// "[alert-engine] " and never stop the engine; the next pass repeats the
// work.
//
// Thread-safety: Set*, AddTask before the first Start only. Start, Stop and
// the Open* readers from any thread but a task's own loop thread. Evaluate
// runs one pass on the calling thread (tests, benchmarks); it must not run
// while the engine runs.
#pragma once

#include <chrono>
#include <functional>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alerting/events.h"
#include "alerting/rules.h"
#include "base/context.h"
#include "base/loop.h"
#include "base/periodic.h"

namespace date {
class time_zone;
}  // namespace date

namespace bc::db {
class DB;
struct AlertScanSensor;
}  // namespace bc::db

namespace bc::alerting {

// The evaluation period from BRINDLECOT_ALERT_POLL_SECS: a whole number of
// seconds above 0; anything else, or nothing, gives 30 seconds.
std::chrono::seconds AlertPollEvery();

struct AlertEngineOptions {
  // The loop of the engine's tasks; null: a loop thread per task.
  Loop* loop = nullptr;
  // The evaluation period, read at each Start; null: AlertPollEvery.
  std::function<std::chrono::nanoseconds()> poll;
  // The wall clock against which recurring windows are judged; null: the
  // system clock.
  std::function<std::chrono::system_clock::time_point()> wall_clock;
  // The zone of cron expressions; empty: the process's local zone. A name
  // that does not load gives UTC.
  std::string cron_zone;
};

// What one pass did and where its time went.
struct PassStats {
  bool scanned = false;  // false: the sensor read failed and the pass ended
  size_t rules = 0;      // enabled stored rules read
  size_t sensors = 0;    // sensors read
  size_t firing = 0;     // sensors with a firing rule
  size_t opened = 0;     // alerts opened (suppressed ones included)
  size_t suppressed = 0;
  size_t taken_over = 0;  // open alerts another server had opened
  size_t in_maintenance = 0;
  size_t resolved = 0;
  std::chrono::nanoseconds rules_read{0};    // database: the rules query
  std::chrono::nanoseconds sensors_read{0};  // database: the sensor query and its rows
  std::chrono::nanoseconds decide{0};        // engine: rules, decisions, map look-ups
  std::chrono::nanoseconds act{0};           // opening and resolving (database and seams)
};

class AlertEngine {
 public:
  // `db` may be null: then passes, the reload and the tasks do nothing.
  explicit AlertEngine(db::DB* db, AlertEngineOptions opts = {});
  // Stops the engine when it runs.
  ~AlertEngine();
  AlertEngine(const AlertEngine&) = delete;
  AlertEngine& operator=(const AlertEngine&) = delete;

  void SetAnnouncer(std::shared_ptr<AlertAnnouncer> a) { announcer_ = std::move(a); }
  void SetDelivery(std::shared_ptr<AlertDelivery> d) { delivery_ = std::move(d); }

  // A further periodic task of the engine: runs at each Start (at once, then
  // every `period`, read at Start) until Stop, on the engine's loop.
  void AddTask(std::function<std::chrono::nanoseconds()> period,
               std::function<void(const Context&)> run);

  // Reloads the open alerts from the database (blocking), then starts the
  // evaluation task and the added tasks on a context derived from `ctx`.
  // Does nothing while running. Logs "[alert-engine] reloadActiveAlerts: %v"
  // when the reload fails (the engine starts with what it knows) and
  // "[alert-engine] rehydrated %d open alert(s) from DB on startup".
  void Start(const Context& ctx);

  // Cancels the tasks and returns once all of them have ended; delivery
  // work the seams started is not waited for. Returns at once when not
  // running. Start may follow.
  void Stop();

  // One evaluation pass on the calling thread.
  PassStats Evaluate(const Context& ctx);

  // The open alert the engine knows for a sensor.
  std::optional<std::string> OpenAlertOf(const std::string& sensor_id) const;
  size_t OpenAlertCount() const;

 private:
  struct PassState;
  void Reload(const Context& ctx);
  bool InMaintenance(const Context& ctx, const db::AlertScanSensor& s, PassState& pass);
  void Open(const Context& ctx, const db::AlertScanSensor& s, const EffectiveRule& rule,
            PassStats& stats);
  void Resolve(const Context& ctx, const db::AlertScanSensor& s, const std::string& alert_id,
               PassStats& stats);

  db::DB* const db_;
  AlertEngineOptions opts_;
  const date::time_zone* cron_zone_;
  std::shared_ptr<AlertAnnouncer> announcer_;
  std::shared_ptr<AlertDelivery> delivery_;

  // Ids are looked up by the views of a pass's rows without copying them.
  struct IdHash {
    using is_transparent = void;
    size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };

  mutable std::mutex mu_;  // guards active_, running_ and cancel_
  // sensor id -> open alert id
  std::unordered_map<std::string, std::string, IdHash, std::equal_to<>> active_;
  bool running_ = false;
  CancelFunc cancel_;

  std::unique_ptr<PeriodicTask> evaluation_;
  std::vector<std::unique_ptr<PeriodicTask>> tasks_;
};

}  // namespace bc::alerting
