#include "db/timeseries.h"

#include <fmt/format.h>

#include "base/guard.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "db/lock_wait.h"
#include "db/session_lock.h"

namespace bc::db {

namespace {

const char* JobName(TimeSeriesJob job) {
  return job == TimeSeriesJob::kHourly ? "hourly" : "daily";
}

StatusOr<bool> QueryBool(const Context& ctx, Conn& conn, std::string_view sql,
                         const std::vector<Param>& params = {}) {
  auto r = conn.Query(ctx, sql, params);
  if (!r) return Fail(r.error());
  if (r->size() != 1) return Fail(ErrNoRows());
  bool out = false;
  if (auto st = Scan(Row(*r, 0), out); !st) return Fail(st.error());
  return out;
}

// One try at raising the threshold, in a transaction of its own that waits
// for the lock on `metrics` at most `lock_timeout`. Gives false when the
// lock was not had in time. The commit does not wait for its record to
// reach the disk, which would hold the inserts queued behind the lock for
// as long as a flush takes: an insert that counts on the new threshold
// commits after it, so it cannot outlast a crash that the raise does not.
StatusOr<bool> TryRaiseThreshold(const Context& ctx, Conn& conn,
                                 std::chrono::milliseconds lock_timeout,
                                 const std::optional<Time>& now) {
  if (auto st = conn.Exec(ctx, "BEGIN"); !st) return Fail(st.error());
  Status set = SetLockTimeout(ctx, conn, lock_timeout, /*local=*/true);
  if (set) {
    if (auto r = conn.Exec(ctx, "SET LOCAL synchronous_commit = off"); !r) set = Fail(r.error());
  }
  StatusOr<bool> raised =
      set ? QueryBool(ctx, conn,
                      "SELECT brindlecot_ts.raise_threshold(COALESCE($1::timestamptz, now()))",
                      Params(now))
          : StatusOr<bool>(Fail(set.error()));
  if (raised) {
    if (auto st = conn.Exec(ctx, "COMMIT"); !st) return Fail(st.error());
    return true;
  }
  if (auto st = conn.Exec(ctx, "ROLLBACK"); !st) return Fail(st.error());
  if (IsLockNotAvailable(raised.error())) return false;
  return Fail(raised.error());
}

// The job's steps, each a transaction of its own, on a connection that
// holds the jobs' session lock.
Status RunSteps(const Context& ctx, Conn& conn, TimeSeriesJob job,
                const TimeSeriesJobOptions& opts) {
  const auto give_up = std::chrono::steady_clock::now() + opts.patience;
  for (;;) {
    auto raised = TryRaiseThreshold(ctx, conn, opts.lock_timeout, opts.now);
    if (!raised) return Fail(raised.error());
    if (*raised) break;
    if (std::chrono::steady_clock::now() + opts.retry_wait > give_up) {
      Logf("[timeseries] late-row threshold not raised: metrics stayed locked for {}; the next "
           "run tries again",
           FormatDuration(opts.patience));
      break;
    }
    if (!ctx.SleepFor(opts.retry_wait)) return Fail(*ctx.Err());
  }
  for (;;) {
    auto stepped = QueryBool(ctx, conn, "SELECT brindlecot_ts.refresh_hourly_step()");
    if (!stepped) return Fail(stepped.error());
    if (!*stepped) break;
  }
  if (auto r = conn.Query(ctx, "SELECT brindlecot_ts.fold_late_rows()"); !r) return Fail(r.error());
  if (job == TimeSeriesJob::kDaily) {
    for (const char* sql :
         {"SELECT brindlecot_ts.refresh_daily(COALESCE($1::timestamptz, now()))",
          "SELECT brindlecot_ts.apply_retention(COALESCE($1::timestamptz, now()))"}) {
      if (auto r = conn.Query(ctx, sql, Params(opts.now)); !r) return Fail(r.error());
    }
  }
  return Ok();
}

}  // namespace

StatusOr<bool> RunTimeSeriesJob(const Context& ctx, DB& db, TimeSeriesJob job,
                                const TimeSeriesJobOptions& opts) {
  const char* name = JobName(job);
  auto fail = [&](const Error& e) {
    return Fail(Wrapf(e, "timeseries: {} job: {}", name, e.Message()));
  };
  auto conn = db.pool().Acquire(ctx);
  if (!conn) return fail(conn.error());
  auto layer = QueryBool(ctx, *conn, "SELECT EXISTS(SELECT 1 FROM pg_namespace WHERE nspname = $1)",
                         Params(kPlainTimeSeriesSchema));
  if (!layer) return fail(layer.error());
  if (!*layer) return false;

  // Unlocked under a context of its own: a job stopped between its tries
  // still hands the lock on at once, not when its session ends.
  auto lock = SessionLock::Try(std::move(*conn), ctx, kTimeSeriesLockKey);
  if (!lock) return fail(lock.error());
  if (!*lock) return false;
  Status st = RunSteps(ctx, (*lock)->conn(), job, opts);
  // A failed unlock closed the session, which ends the lock as well (after
  // a failed step, such as a cancelled statement, that is no news).
  if (auto released = (*lock)->Release(); !released && st) {
    Logf("[timeseries] {} job: {}", name, released.error().Message());
  }
  if (!st) return fail(st.error());
  return true;
}

TimeSeriesMaintenance::TimeSeriesMaintenance(Loop* loop, DB& db)
    : TimeSeriesMaintenance(loop, [&db](const Context& ctx, TimeSeriesJob job) {
        return RunTimeSeriesJob(ctx, db, job);
      }) {}

TimeSeriesMaintenance::TimeSeriesMaintenance(Loop* loop, RunJob run)
    : own_loop_(loop ? nullptr : std::make_unique<AsioLoop>()),
      loop_(loop ? loop : own_loop_.get()),
      run_job_(std::move(run)),
      task_(loop_, [] { return std::chrono::nanoseconds(kTimeSeriesHourlyPeriod); },
            [this](const Context& ctx) { Run(ctx); }) {}

void TimeSeriesMaintenance::Start(const Context& ctx) {
  started_ = false;  // no run is under way while the task is stopped
  task_.Start(ctx);
}

void TimeSeriesMaintenance::Stop() {
  task_.Stop();
}

void TimeSeriesMaintenance::Run(const Context& ctx) {
  const auto now = loop_->Now();
  // Half an hour of slack, so that a run that woke a little earlier past its
  // tick than the previous daily run still counts the day as passed.
  TimeSeriesJob job = TimeSeriesJob::kHourly;
  if (!started_ || now + kTimeSeriesHourlyPeriod / 2 >= next_daily_) {
    job = TimeSeriesJob::kDaily;
    next_daily_ = now + kTimeSeriesDailyPeriod;
    started_ = true;
  }
  RunGuarded("[timeseries] job", [&] {
    auto r = run_job_(ctx, job);
    if (!r && !ctx.Done()) Logf("[timeseries] {} job failed: {}", JobName(job), r.error().Message());
  });
}

}  // namespace bc::db
