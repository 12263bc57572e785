#include "db/timeseries.h"

#include <algorithm>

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

  auto r = db.pool().Query(ctx, "SELECT brindlecot_ts.run_job($1)", Params(name));
  if (!r) return fail(r.error());
  bool ran = false;
  if (r->size() != 1) return fail(ErrNoRows());
  if (auto st = Scan(Row(*r, 0), ran); !st) return fail(st.error());
  return ran;
}

void RunTimeSeriesMaintenance(const Context& ctx, DB& db) {
  using Clock = Context::Clock;
  auto run = [&](TimeSeriesJob job) {
    RunGuarded("[timeseries] job", [&] {
      auto r = RunTimeSeriesJob(ctx, db, job);
      if (!r && !ctx.Done()) Logf("[timeseries] {} job failed: {}", JobName(job), r.error().Message());
    });
  };
  auto next_hourly = Clock::now();
  auto next_daily = Clock::now();
  while (!ctx.Done()) {
    auto now = Clock::now();
    if (now >= next_hourly && now >= next_daily) {
      // The daily job refreshes the hourly roll-up as well.
      run(TimeSeriesJob::kDaily);
      next_daily = now + kTimeSeriesDailyPeriod;
      next_hourly = now + kTimeSeriesHourlyPeriod;
    } else if (now >= next_daily) {
      run(TimeSeriesJob::kDaily);
      next_daily = now + kTimeSeriesDailyPeriod;
    } else if (now >= next_hourly) {
      run(TimeSeriesJob::kHourly);
      next_hourly = now + kTimeSeriesHourlyPeriod;
    }
    auto wake = std::min(next_hourly, next_daily);
    auto left = wake - Clock::now();
    if (left > Clock::duration::zero() && !ctx.SleepFor(left)) break;
  }
}

}  // namespace bc::db
