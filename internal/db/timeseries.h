// Maintenance of the plain-PostgreSQL time-series layer.
//
// Without the TimescaleDB extension the schema builds `metrics`,
// `metrics_hourly` and `metrics_daily` on plain PostgreSQL (schema
// brindlecot_ts, kPlainTimeSeriesSchema). The extension's background jobs
// then have a stand-in that the control server runs:
//
//   * TimeSeriesJob::kHourly, every hour (kTimeSeriesHourlyPeriod): rolls
//     the raw samples up into the hourly roll-up, from its watermark to the
//     whole hour before "now - 1 hour" (at least the last 3 hours again).
//     Rows stored later for an hour already rolled up need no job: a
//     trigger on `metrics`, whatever the path of the insert, merges them
//     into the roll-up at once.
//   * TimeSeriesJob::kDaily, every day (kTimeSeriesDailyPeriod): the hourly
//     refresh, the daily roll-up (up to the whole day before "now - 1 day"),
//     then retention: raw samples by 7-day chunk after 90 days, hourly rows
//     after 365 days, daily rows after 1825 days.
//
// Reads never wait for a job: the roll-up views add the rows above each
// watermark on the fly. Each job is one transaction that first takes the
// transaction-scoped advisory lock kTimeSeriesLockKey without waiting, so
// when several control servers share a database one of them does the work
// and the others skip that run. Before it, a short transaction of its own
// raises the threshold below which inserts merge their rows into the
// roll-up; it waits for the inserts under way, and holds new ones back
// until then.
//
// Control start-up: after RunMigrations, start a TimeSeriesMaintenance and
// stop it before the pool closes; or call RunTimeSeriesJob from timers of
// its own. Both do nothing on a database that uses TimescaleDB.
//
// Thread-safety: RunTimeSeriesJob keeps no state and may run concurrently;
// TimeSeriesMaintenance as PeriodicTask (base/periodic.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/loop.h"
#include "base/periodic.h"
#include "db/db.h"

namespace bc::db {

enum class TimeSeriesJob { kHourly, kDaily };

inline constexpr std::chrono::hours kTimeSeriesHourlyPeriod{1};
inline constexpr std::chrono::hours kTimeSeriesDailyPeriod{24};

// The transaction advisory lock of the jobs ("BCTSREFR"); the same key is
// written in brindlecot_ts.run_job.
inline constexpr int64_t kTimeSeriesLockKey = 0x4243545352454652;

// Runs one job now. Gives true when it ran; false when there was nothing to
// do here: the database has no plain layer (TimescaleDB's own policies do
// the work) or another session holds the lock right now.
// Failure: "timeseries: hourly job: %w" / "timeseries: daily job: %w".
StatusOr<bool> RunTimeSeriesJob(const Context& ctx, DB& db, TimeSeriesJob job);

// The jobs on a loop's timers: the daily job at Start (it refreshes the
// hourly roll-up as well), then every hour the hourly job, or the daily one
// in its place once a day has passed since the last daily run. A failing
// run is logged ("[timeseries] hourly job failed: ...") and the next run
// comes on time. Tests hand in a manual loop and a job function of their
// own; production a null loop (a thread of its own) and the database.
class TimeSeriesMaintenance {
 public:
  using RunJob = std::function<StatusOr<bool>(const Context&, TimeSeriesJob)>;

  // `loop` may be null and is not owned otherwise; `db` must outlive Stop.
  TimeSeriesMaintenance(Loop* loop, DB& db);
  TimeSeriesMaintenance(Loop* loop, RunJob run);
  TimeSeriesMaintenance(const TimeSeriesMaintenance&) = delete;
  TimeSeriesMaintenance& operator=(const TimeSeriesMaintenance&) = delete;

  // The first run at once, on a context derived from `ctx`.
  void Start(const Context& ctx);
  // Returns once no run is under way and none will follow.
  void Stop();

 private:
  void Run(const Context& ctx);

  std::unique_ptr<Loop> own_loop_;
  Loop* loop_;
  RunJob run_job_;
  Loop::Clock::time_point next_daily_{};  // loop thread only
  bool started_ = false;                  // loop thread only
  PeriodicTask task_;
};

}  // namespace bc::db
