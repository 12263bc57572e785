#include "notify/delivery_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>

namespace bc::notify {
namespace {

using namespace std::chrono_literals;

TEST(DeliveryTasks, RunsAtMostItsThreadsAtOnce) {
  DeliveryTasks tasks(3);
  std::latch release(1);
  std::atomic<int> running{0}, peak{0}, done{0};
  for (int i = 0; i < 10; ++i) {
    tasks.Start([&](const Context&) {
      int now = ++running;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      release.wait();
      --running;
      ++done;
    });
  }
  EXPECT_EQ(tasks.stats().threads, 3);
  EXPECT_EQ(tasks.stats().pending, 10u);
  release.count_down();
  tasks.WaitIdle();
  EXPECT_EQ(done.load(), 10);
  EXPECT_LE(peak.load(), 3);
  EXPECT_EQ(tasks.stats().threads, 3);  // no thread per task
}

// Shutdown waits out its grace, then ends the tasks' context: a running
// task sees it end, and queued tasks still run, with the ended context, so
// each records its outcome.
TEST(DeliveryTasks, ShutdownEndsStragglersButRunsEveryTask) {
  DeliveryTasks tasks(1);
  std::promise<void> started;
  std::atomic<int> ended_by_shutdown{0}, queued_ran_ended{0};
  tasks.Start([&](const Context& ctx) {
    started.set_value();
    ctx.Wait();  // a send that would hang without the context
    if (ctx.Err() && ctx.Err()->Is(ErrCanceled())) ++ended_by_shutdown;
  });
  for (int i = 0; i < 3; ++i) {
    tasks.Start([&](const Context& ctx) {
      if (ctx.Done()) ++queued_ran_ended;
    });
  }
  started.get_future().wait();
  EXPECT_EQ(tasks.Shutdown(10ms), 4u);
  EXPECT_EQ(ended_by_shutdown.load(), 1);
  EXPECT_EQ(queued_ran_ended.load(), 3);

  // After shutdown a task runs at once on the caller, its context ended.
  bool ran_ended = false;
  tasks.Start([&](const Context& ctx) { ran_ended = ctx.Done(); });
  EXPECT_TRUE(ran_ended);
  EXPECT_EQ(tasks.Shutdown(0ms), 0u);
}

TEST(DeliveryTasks, ShutdownWithinGraceCutsNothing) {
  DeliveryTasks tasks(2);
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) tasks.Start([&](const Context&) { ++done; });
  EXPECT_EQ(tasks.Shutdown(std::chrono::seconds(30)), 0u);
  EXPECT_EQ(done.load(), 4);
}

}  // namespace
}  // namespace bc::notify
