#include "db/timeseries.h"

#include "base/guard.h"
#include "base/log.h"

namespace bc::db {

namespace {

const char* JobName(TimeSeriesJob job) {
  return job == TimeSeriesJob::kHourly ? "hourly" : "daily";
}

}  // namespace

StatusOr<bool> RunTimeSeriesJob(const Context& ctx, DB& db, TimeSeriesJob job) {
  const char* name = JobName(job);
  auto fail = [&](const Error& e) {
    return Fail(Wrapf(e, "timeseries: {} job: {}", name, e.Message()));
  };
  auto layer = db.pool().Query(ctx, "SELECT EXISTS(SELECT 1 FROM pg_namespace WHERE nspname = $1)",
                               Params(kPlainTimeSeriesSchema));
  if (!layer) return fail(layer.error());
  bool present = false;
  if (layer->size() != 1) return fail(ErrNoRows());
  if (auto st = Scan(Row(*layer, 0), present); !st) return fail(st.error());
  if (!present) return false;

  // The threshold for late rows first, in a transaction of its own: its lock
  // holds inserts back only until the ones under way have committed, not for
  // the whole refresh (which raises it itself when this step is skipped).
  if (auto adv = db.pool().Query(ctx, "SELECT brindlecot_ts.advance_threshold()"); !adv) {
    return fail(adv.error());
  }
  auto r = db.pool().Query(ctx, "SELECT brindlecot_ts.run_job($1)", Params(name));
  if (!r) return fail(r.error());
  bool ran = false;
  if (r->size() != 1) return fail(ErrNoRows());
  if (auto st = Scan(Row(*r, 0), ran); !st) return fail(st.error());
  return ran;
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
