// The schedule of the time-series jobs on a manual clock: the daily job at
// start and once a day in place of the hourly one, the hourly job on every
// other hour, and a failing run that does not shift the next.
#include "db/timeseries.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/testing/manual_loop.h"

namespace bc::db {
namespace {

using namespace std::chrono;
using bc::testing::ManualLoop;

struct JobRun {
  hours at;
  TimeSeriesJob job;
  bool operator==(const JobRun&) const = default;
};

TEST(TimeSeriesMaintenance, DailyAtStartAndOnceADayHourlyBetween) {
  ManualLoop loop;
  std::vector<JobRun> runs;  // loop thread only
  int calls = 0;
  TimeSeriesMaintenance m(&loop, [&](const Context&, TimeSeriesJob job) -> StatusOr<bool> {
    runs.push_back({duration_cast<hours>(loop.Now() - loop.start()), job});
    if (++calls == 3) return Fail(Error::New("database went away"));
    return true;
  });
  m.Start(Context::Background());
  loop.Sync();
  for (int h = 0; h < 49; ++h) loop.Advance(hours(1));
  loop.Sync();
  m.Stop();

  std::vector<JobRun> want;
  for (int h = 0; h <= 49; ++h) {
    want.push_back({hours(h), h % 24 == 0 ? TimeSeriesJob::kDaily : TimeSeriesJob::kHourly});
  }
  EXPECT_EQ(runs, want);

  loop.Advance(hours(5));
  loop.Sync();
  EXPECT_EQ(runs.size(), want.size()) << "a stopped task runs no more";
}

}  // namespace
}  // namespace bc::db
