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
//   * TimeSeriesJob::kDaily, every day (kTimeSeriesDailyPeriod): the hourly
//     refresh, the daily roll-up (up to the whole day before "now - 1 day"),
//     then retention: raw samples by 7-day chunk after 90 days, hourly rows
//     after 365 days, daily rows after 1825 days.
//
// Reads never wait for a job: the roll-up views add the rows above each
// watermark on the fly. Each job is one transaction that first takes the
// transaction-scoped advisory lock kTimeSeriesLockKey without waiting, so
// when several control servers share a database one of them does the work
// and the others skip that run.
//
// Control start-up: after RunMigrations, run RunTimeSeriesMaintenance(ctx,
// db) on a thread of its own (or the blocking pool) and cancel ctx at
// shutdown; or call RunTimeSeriesJob from timers of its own. Both do
// nothing on a database that uses TimescaleDB.
//
// Thread-safety: the functions keep no state and may run concurrently.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/context.h"
#include "base/error.h"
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

// Runs both jobs at once and then each on its period until ctx ends. A
// failing run is logged ("[timeseries] hourly job failed: ...") and the
// next run comes on time. Blocks; returns when ctx is done.
void RunTimeSeriesMaintenance(const Context& ctx, DB& db);

}  // namespace bc::db
