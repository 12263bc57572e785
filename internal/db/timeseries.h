// Maintenance of the plain-PostgreSQL time-series layer.
//
// Without the TimescaleDB extension the schema builds `metrics`,
// `metrics_hourly` and `metrics_daily` on plain PostgreSQL (schema
// brindlecot_ts, kPlainTimeSeriesSchema). The extension's background jobs
// then have a stand-in that the control server runs:
//
//   * TimeSeriesJob::kHourly, every hour (kTimeSeriesHourlyPeriod): raises
//     the threshold below which inserts are late to the whole hour before
//     "now - 1 hour", rolls the raw samples up from the watermark to the
//     threshold, and folds the copies of late rows into the roll-up.
//   * TimeSeriesJob::kDaily, every day (kTimeSeriesDailyPeriod): the hourly
//     job, the daily roll-up (up to the whole day before "now - 1 day"),
//     then retention: raw samples by 7-day chunk after 90 days, hourly rows
//     after 365 days, daily rows after 1825 days.
//
// No insert waits for a job. A row stored below the threshold (an agent
// replaying its buffer, a back-dated batch) is copied by a trigger into a
// table of late rows that no job step locks; the roll-up view adds those
// copies until a step takes them in, so reads count every stored row at
// once. Rows on time cost the trigger one comparison with a constant.
// Raising the threshold rewrites that constant: the DDL waits for inserts
// under way and holds new ones back until it commits, so it is tried with
// a short lock timeout (TimeSeriesJobOptions::lock_timeout) and again after
// a pause, for a while, and otherwise left to the next run. An insert that
// comes while a try waits is held back until the try gives up or, once it
// has the lock, until its commit: at most the timeout plus the raise's own
// work, a few milliseconds, as its commit does not wait for the disk (at
// most 12 ms in bench/ingest/late_rows_bench on a loaded machine, where a
// commit that waited for the disk took up to 64 ms). A VACUUM or a long
// insert transaction costs other inserts no more than that per try. Every
// other step is a transaction of its own, one roll-up hour at a time,
// taking no lock that an insert needs. Reads of the roll-up while copies
// wait for the hourly fold cost about what aggregating those copies costs,
// plus a grouping of the rolled-up rows they read, whatever the planner's
// statistics of the copies say (the view holds no join whose method they
// could choose): bench/reports/pending_copies_bench.
//
// Reads never wait for a job: the roll-up views add the rows above each
// watermark on the fly. A job holds the session advisory lock
// kTimeSeriesLockKey (taken without waiting) on a connection of its own
// for its steps, so when several control servers share a database one of
// them does the work and the others skip that run.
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
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/loop.h"
#include "base/periodic.h"
#include "base/timefmt.h"
#include "db/db.h"

namespace bc::db {

enum class TimeSeriesJob { kHourly, kDaily };

inline constexpr std::chrono::hours kTimeSeriesHourlyPeriod{1};
inline constexpr std::chrono::hours kTimeSeriesDailyPeriod{24};

// The advisory lock of the jobs ("BCTSREFR"); the same key is written in
// the brindlecot_ts functions, which take it for their transaction.
inline constexpr int64_t kTimeSeriesLockKey = 0x4243545352454652;

struct TimeSeriesJobOptions {
  // Longest wait of one try at raising the threshold for the lock on
  // `metrics`. Inserts that come meanwhile queue behind it, for at most this
  // plus the raise's own work once it has the lock (a few milliseconds).
  std::chrono::milliseconds lock_timeout{100};
  // Pause between tries, and how long to keep trying before leaving the
  // threshold to the next run.
  std::chrono::milliseconds retry_wait{2000};
  std::chrono::milliseconds patience{std::chrono::minutes(5)};
  // The job's clock, which sets the threshold, the daily roll-up's window
  // and retention's cuts; the database's now() when unset.
  std::optional<Time> now;
};

// Runs one job now. Gives true when it ran; false when there was nothing to
// do here: the database has no plain layer (TimescaleDB's own policies do
// the work) or another session holds the lock right now. A threshold that
// could not be raised is logged ("[timeseries] late-row threshold not
// raised: ...") and the job goes on below the old one.
// Failure: "timeseries: hourly job: %w" / "timeseries: daily job: %w".
StatusOr<bool> RunTimeSeriesJob(const Context& ctx, DB& db, TimeSeriesJob job,
                                const TimeSeriesJobOptions& opts = {});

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
