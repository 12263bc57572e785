#include "base/periodic.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/manual_loop.h"

namespace bc {
namespace {

using namespace std::chrono;
using bc::testing::ManualLoop;

// Runs happen on the loop: at start, then on the period's grid.
TEST(PeriodicTask, RunsAtOnceThenEveryPeriod) {
  ManualLoop loop;
  std::vector<Loop::Clock::duration> runs;  // loop thread only
  PeriodicTask task(&loop, [] { return seconds(30); },
                    [&](const Context&) { runs.push_back(loop.Now() - loop.start()); });
  task.Start(Context::Background());
  task.Start(Context::Background());  // a second start while running does nothing
  loop.Sync();
  loop.Advance(seconds(29));
  loop.Advance(seconds(31));
  loop.Sync();
  EXPECT_EQ(runs, (std::vector<Loop::Clock::duration>{seconds(0), seconds(30), seconds(60)}));
  task.Stop();
  loop.Advance(seconds(120));
  loop.Sync();
  EXPECT_EQ(runs.size(), 3u);
}

// A loop on the test's own thread whose clock the runs themselves move, so
// that a run can take loop time: Post runs at once, timers fire in RunUntil.
class InlineLoop final : public Loop {
 public:
  Clock::time_point Now() const override { return now; }
  void Post(std::function<void()> fn) override { fn(); }
  std::unique_ptr<LoopTimer> NewTimer() override { return std::make_unique<Timer>(this); }
  void RunUntil(Clock::time_point end) {
    while (!armed.empty() && armed.begin()->first <= end) {
      auto node = armed.extract(armed.begin());
      now = std::max(now, node.key());
      node.mapped().second();
    }
    now = std::max(now, end);
  }
  Clock::time_point now{};
  std::multimap<Clock::time_point, std::pair<LoopTimer*, std::function<void()>>> armed;

 private:
  struct Timer final : LoopTimer {
    explicit Timer(InlineLoop* l) : loop(l) {}
    ~Timer() override { Cancel(); }
    void Arm(Clock::time_point when, std::function<void()> fn) override {
      Cancel();
      loop->armed.emplace(when, std::make_pair(this, std::move(fn)));
    }
    void Cancel() override {
      std::erase_if(loop->armed, [this](const auto& e) { return e.second.first == this; });
    }
    InlineLoop* loop;
  };
};

// A run that outlasts periods is followed by one run at once; the ticks it
// missed beyond that are dropped and the grid holds.
TEST(PeriodicTask, OverrunCollapsesMissedTicks) {
  InlineLoop loop;
  const auto t0 = loop.now;
  std::vector<Loop::Clock::duration> runs;
  PeriodicTask task(&loop, [] { return seconds(10); }, [&](const Context&) {
    runs.push_back(loop.now - t0);
    if (runs.size() == 2) loop.now += seconds(25);  // the second run takes 25 s
  });
  task.Start(Context::Background());
  loop.RunUntil(t0 + seconds(50));
  // 0, 10 (ends at 35: the ticks at 20 and 30 collapse into one run at
  // once), then the grid: 40, 50.
  EXPECT_EQ(runs, (std::vector<Loop::Clock::duration>{seconds(0), seconds(10), seconds(35),
                                                      seconds(40), seconds(50)}));
  task.Stop();
}

// Stop cancels the run's context and waits for a run under way.
TEST(PeriodicTask, StopCancelsAndWaits) {
  AsioLoop loop;
  std::atomic<bool> started{false}, saw_cancel{false}, finished{false};
  PeriodicTask task(&loop, [] { return hours(1); }, [&](const Context& ctx) {
    started = true;
    ctx.Wait();  // blocks until Stop cancels
    saw_cancel = ctx.Done();
    finished = true;
  });
  task.Start(Context::Background());
  while (!started) std::this_thread::yield();
  task.Stop();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(saw_cancel);
  task.Stop();  // stopped already: returns at once
}

}  // namespace
}  // namespace bc
