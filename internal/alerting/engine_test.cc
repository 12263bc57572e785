#include "alerting/engine.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/testing/manual_loop.h"

namespace bc::alerting {
namespace {

using namespace std::chrono;

TEST(AlertEngine, PollPeriodFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    seconds want;
  } cases[] = {{nullptr, seconds(30)}, {"", seconds(30)},   {"0", seconds(30)},
               {"-5", seconds(30)},    {"abc", seconds(30)}, {"10", seconds(10)},
               {" 10", seconds(30)}};
  for (const auto& c : cases) {
    if (c.value) {
      setenv("BRINDLECOT_ALERT_POLL_SECS", c.value, 1);
    } else {
      unsetenv("BRINDLECOT_ALERT_POLL_SECS");
    }
    EXPECT_EQ(AlertPollEvery(), c.want) << (c.value ? c.value : "unset");
  }
  unsetenv("BRINDLECOT_ALERT_POLL_SECS");
}

// Without a store the engine runs its tasks and does nothing else.
TEST(AlertEngine, WithoutAStoreItStartsAndStops) {
  bc::testing::ManualLoop loop;
  int extra_runs = 0;
  AlertEngine engine(nullptr, AlertEngineOptions{.loop = &loop});
  engine.AddTask([] { return hours(24); }, [&](const Context&) { ++extra_runs; });
  engine.Start(Context::Background());
  loop.Sync();
  loop.Advance(hours(24));
  loop.Sync();
  engine.Stop();
  EXPECT_EQ(extra_runs, 2);
  EXPECT_FALSE(engine.Evaluate(Context::Background()).scanned);
  EXPECT_EQ(engine.OpenAlertCount(), 0u);
}

}  // namespace
}  // namespace bc::alerting
