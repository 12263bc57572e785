#include "base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace bc {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
}

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_gc] = WithCancel(child);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled()));
  cancel_parent();
  EXPECT_TRUE(parent.Done());
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, c2] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
}

TEST(Context, DeadlineFiresCallbacksWithItsOwnReason) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  std::atomic<bool> fired{false};
  auto hook = ctx.OnCancel([&] { fired = true; });
  ctx.Wait();
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded()));
  EXPECT_FALSE(Is(ctx.Err(), ErrCanceled()));
  // Callbacks run on the timer thread right after the waiters wake.
  for (int i = 0; i < 500 && !fired.load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fired.load());
}

TEST(Context, DeadlinesEndInTheirOwnOrder) {
  // The timer first sleeps towards a far deadline; one that comes sooner,
  // added later, must still end on time, as must one added after the far
  // one has left.
  auto [far, c1] = WithTimeout(Context::Background(), 1h);
  auto [soon, c2] = WithTimeout(Context::Background(), 20ms);
  soon.Wait();
  EXPECT_TRUE(Is(soon.Err(), ErrDeadlineExceeded()));
  EXPECT_FALSE(far.Done());
  c1();
  auto [next, c3] = WithTimeout(Context::Background(), 20ms);
  next.Wait();
  EXPECT_TRUE(Is(next.Err(), ErrDeadlineExceeded()));
}

TEST(Context, ChildKeepsEarlierParentDeadline) {
  auto [parent, c1] = WithTimeout(Context::Background(), 1h);
  auto [child, c2] = WithTimeout(parent, 10h);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
}

TEST(Context, SleepForWakesOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = Context::Clock::now();
  EXPECT_FALSE(ctx.SleepFor(10s));
  EXPECT_LT(Context::Clock::now() - start, 5s);
  t.join();
  auto [live, c3] = WithCancel(Context::Background());
  EXPECT_TRUE(live.SleepFor(1ms));
}

TEST(Context, HookResetStopsFutureCallbacks) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  {
    auto hook = ctx.OnCancel([&] { ++calls; });
  }
  cancel();
  EXPECT_EQ(calls, 0);
  auto late = ctx.OnCancel([&] { ++calls; });
  EXPECT_EQ(calls, 1);  // already ended: runs at once
}

// A hook reset while the cancelling thread runs an earlier callback: once
// Reset returns, the reset callback has either run to its end or will never
// run.
TEST(Context, HookResetDuringOtherCallbacksNeverLeavesItBehind) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> first_running{false}, reset_done{false};
  std::atomic<int> late{0};
  auto first = ctx.OnCancel([&] {
    first_running = true;
    std::this_thread::sleep_for(20ms);
  });
  auto second = ctx.OnCancel([&] {
    if (reset_done.load()) ++late;
  });
  std::thread t([c = cancel] { c(); });
  while (!first_running.load()) std::this_thread::yield();
  second.Reset();
  reset_done = true;
  t.join();
  EXPECT_EQ(late.load(), 0);
}

}  // namespace
}  // namespace bc
