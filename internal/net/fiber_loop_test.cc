#include "net/fiber_loop.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/testing/stderr_file.h"
#include "sensor/testing/pipe.h"

namespace bc::net {
namespace {

using namespace std::chrono_literals;

using bc::sensor::testing::Pipe;

// Runs `fn` on the loop thread and waits for it.
template <typename F>
void OnLoop(FiberLoop& loop, F fn) {
  std::promise<void> done;
  loop.Post([&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

TEST(FiberLoop, StacksOfABurstAreKeptForReuseThenReleasedOnceUnused) {
  // Spare stacks outlive at least one whole trim period after the burst: a
  // period far above a busy machine's scheduling delays keeps the first look
  // inside it.
  FiberLoop::Options opts;
  opts.trim_every = 1s;
  FiberLoop loop(opts);
  constexpr int kBurst = 20;
  Pipe pipe;
  std::latch parked(kBurst);
  std::atomic<int> done{0};
  for (int i = 0; i < kBurst; ++i) {
    loop.Spawn([&] {
      pollfd p{pipe.r, POLLIN, 0};
      parked.count_down();
      FiberLoop::Poll(std::span<pollfd>(&p, 1), std::nullopt);
      ++done;
    });
  }
  parked.wait();
  EXPECT_EQ(loop.stats().fibers, static_cast<size_t>(kBurst));
  pipe.Poke();
  while (done.load() < kBurst) std::this_thread::sleep_for(1ms);
  OnLoop(loop, [] {});
  // Released only after a whole period in which no fiber needed them; the
  // loop trims at its rounds, which these posts make.
  size_t spare = loop.stats().stacks_spare;
  EXPECT_GT(spare, 0u);
  while (spare > 0) {
    std::this_thread::sleep_for(20ms);
    OnLoop(loop, [] {});
    spare = loop.stats().stacks_spare;
  }
  EXPECT_EQ(loop.stats().fibers, 0u);
}

TEST(FiberLoop, ParkedFibersHoldNoThreadAndWakeByTheirOwnDescriptor) {
  FiberLoop loop;
  constexpr int kParked = 500;
  std::vector<std::unique_ptr<Pipe>> pipes;
  for (int i = 0; i < kParked; ++i) pipes.push_back(std::make_unique<Pipe>());
  std::latch parked(kParked), woken(kParked);
  std::mutex mu;
  std::vector<int> order;
  for (int i = 0; i < kParked; ++i) {
    loop.Spawn([&, i] {
      pollfd p{pipes[i]->r, POLLIN, 0};
      parked.count_down();
      int n = FiberLoop::Poll(std::span<pollfd>(&p, 1), std::nullopt);
      EXPECT_EQ(n, 1);
      EXPECT_TRUE(p.revents & POLLIN);
      {
        std::lock_guard lk(mu);
        order.push_back(i);
      }
      woken.count_down();
    });
  }
  parked.wait();
  // With every fiber parked, a further one still runs to its end.
  std::promise<int> quick;
  Pipe ready;
  ready.Poke();
  loop.Spawn([&] {
    pollfd p{ready.r, POLLIN, 0};
    quick.set_value(FiberLoop::Poll(std::span<pollfd>(&p, 1), std::nullopt));
  });
  EXPECT_EQ(quick.get_future().get(), 1);
  EXPECT_GE(loop.stats().fibers, size_t{kParked});

  // Each fiber wakes for its own descriptor only: poke them last to first.
  for (int i = kParked - 1; i >= 0; --i) {
    pipes[i]->Poke();
    if (i % 100 == 0) {
      // Everything poked so far, and nothing else, has woken.
      std::atomic<bool> seen{false};
      while (!seen) {
        std::lock_guard lk(mu);
        seen = static_cast<int>(order.size()) == kParked - i;
        ASSERT_LE(static_cast<int>(order.size()), kParked - i);
      }
    }
  }
  woken.wait();
  std::lock_guard lk(mu);
  for (int i = 0; i < kParked; ++i) EXPECT_EQ(order[i], kParked - 1 - i);
}

// Answers that arrived while the loop was busy are all taken in, more of
// them than one look of the kernel returns, and their fibers run before
// any timer of the loop fires: a deadline (one of those timers) never wins
// over an answer that was there before the loop came round to it.
TEST(FiberLoop, AnswersThatArriveWhileTheLoopIsBusyGoBeforeItsTimers) {
  FiberLoop loop;
  constexpr int kWaiting = 600;
  std::vector<std::unique_ptr<Pipe>> pipes;
  for (int i = 0; i < kWaiting; ++i) pipes.push_back(std::make_unique<Pipe>());
  std::latch parked(kWaiting), woken(kWaiting);
  std::atomic<int> answered{0};
  for (int i = 0; i < kWaiting; ++i) {
    loop.Spawn([&, i] {
      pollfd p{pipes[i]->r, POLLIN, 0};
      parked.count_down();
      answered += FiberLoop::Poll(std::span<pollfd>(&p, 1), Loop::Clock::now() + 1h);
      woken.count_down();
    });
  }
  parked.wait();
  std::unique_ptr<LoopTimer> timer;
  std::promise<int> at_timer;
  OnLoop(loop, [&] {
    timer = loop.NewTimer();
    timer->Arm(Loop::Clock::now(), [&] { at_timer.set_value(answered.load()); });
    for (auto& p : pipes) p->Poke();
  });
  EXPECT_EQ(at_timer.get_future().get(), kWaiting);
  woken.wait();
  OnLoop(loop, [&] { timer.reset(); });
}

// New work waits for the work under way: a fiber woken by its descriptor
// runs before the admitted fibers behind the one that woke it.
TEST(FiberLoop, AdmittedFibersStartAfterTheReadyOnesInTheirTurn) {
  FiberLoop::Options opts;
  opts.admit_slice = 0ns;  // one admitted fiber per round
  FiberLoop loop(opts);
  Pipe pipe;
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard lk(mu);
    order.push_back(std::move(what));
  };
  std::latch parked(1), done(4);
  loop.Spawn([&] {
    pollfd p{pipe.r, POLLIN, 0};
    parked.count_down();
    FiberLoop::Poll(std::span<pollfd>(&p, 1), std::nullopt);
    note("woken");
    done.count_down();
  });
  parked.wait();
  OnLoop(loop, [&] {
    loop.Admit([&] {
      pipe.Poke();
      note("a1");
      done.count_down();
    });
    for (auto name : {"a2", "a3"}) {
      loop.Admit([&, name] {
        note(name);
        done.count_down();
      });
    }
    EXPECT_EQ(loop.stats().admitting, 3u);
  });
  done.wait();
  std::lock_guard lk(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "woken", "a2", "a3"}));
  EXPECT_EQ(loop.stats().admitting, 0u);
}

// A fiber that gives the thread back (Yield) goes on only after the loop's
// round: a fiber that an event woke meanwhile goes before its next turn, and
// a timer that fell due gets its turn at once too.
TEST(FiberLoop, AYieldingFiberGoesOnAfterTheRoundsEventsAndTimers) {
  FiberLoop loop;
  Pipe pipe;
  std::atomic<int> turns{0}, turns_at_poke{-1}, turns_at_wake{-1}, turns_at_timer{-1};
  std::atomic<bool> stop{false};
  std::latch parked(1), done(2);
  loop.Spawn([&] {
    pollfd p{pipe.r, POLLIN, 0};
    parked.count_down();
    FiberLoop::Poll(std::span<pollfd>(&p, 1), std::nullopt);
    turns_at_wake = turns.load();
    done.count_down();
  });
  parked.wait();
  loop.Spawn([&] {
    // Busy, never waiting: the thread is only ever given back.
    while (!stop) {
      ++turns;
      FiberLoop::Yield();
    }
    done.count_down();
  });
  while (turns.load() < 10) std::this_thread::sleep_for(1ms);
  std::unique_ptr<LoopTimer> timer;
  OnLoop(loop, [&] {
    timer = loop.NewTimer();
    turns_at_poke = turns.load();
    pipe.Poke();
    timer->Arm(Loop::Clock::now(), [&] { turns_at_timer = turns.load(); });
  });
  for (int i = 0; i < 10'000 && (turns_at_wake.load() < 0 || turns_at_timer.load() < 0); ++i)
    std::this_thread::sleep_for(1ms);
  stop = true;
  done.wait();
  EXPECT_EQ(turns_at_wake.load(), turns_at_poke.load());
  EXPECT_LE(turns_at_timer.load(), turns_at_poke.load() + 1);
  OnLoop(loop, [&] { timer.reset(); });
}

TEST(FiberLoop, PollEndsAtItsDeadlineAndReportsInvalidDescriptors) {
  FiberLoop loop;
  Pipe quiet;
  std::promise<std::vector<int>> got;
  loop.Spawn([&] {
    std::vector<int> out;
    pollfd p{quiet.r, POLLIN, 0};
    out.push_back(FiberLoop::Poll(std::span<pollfd>(&p, 1), Loop::Clock::now() + 20ms));
    out.push_back(p.revents);
    // A deadline already passed looks without waiting.
    quiet.Poke();
    out.push_back(FiberLoop::Poll(std::span<pollfd>(&p, 1), Loop::Clock::now() - 1s));
    // A closed descriptor comes back at once as invalid; a negative one is
    // ignored.
    pollfd bad[2] = {{-1, POLLIN, 0}, {1000000, POLLIN, 0}};
    out.push_back(FiberLoop::Poll(std::span<pollfd>(bad, 2), std::nullopt));
    out.push_back(bad[1].revents);
    got.set_value(out);
  });
  EXPECT_EQ(got.get_future().get(), (std::vector<int>{0, 0, 1, 1, POLLNVAL}));
}

TEST(FiberLoop, TheEndOfItsContextWakesAParkedFiber) {
  FiberLoop loop;
  Pipe quiet;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::latch parked(1);
  std::promise<int> got;
  loop.Spawn([&, ctx = ctx] {
    pollfd p{quiet.r, POLLIN, 0};
    parked.count_down();
    got.set_value(FiberLoop::Poll(std::span<pollfd>(&p, 1), std::nullopt, &ctx));
  });
  parked.wait();
  cancel();  // from this thread, while the fiber waits
  EXPECT_EQ(got.get_future().get(), 0);
  // A context that has ended already: no wait at all.
  std::promise<int> again;
  loop.Spawn([&, ctx = ctx] {
    pollfd p{quiet.r, POLLIN, 0};
    again.set_value(FiberLoop::Poll(std::span<pollfd>(&p, 1), std::nullopt, &ctx));
  });
  EXPECT_EQ(again.get_future().get(), 0);
}

// A timer may fire a little late, to share a wake-up with the next ones,
// but never before its time.
TEST(FiberLoop, TimersFireInTimeOrderNeverEarlyAndReArmingReplaces) {
  FiberLoop loop;
  std::vector<std::string> fired;
  auto late_enough = [&](Loop::Clock::time_point when) { EXPECT_GE(loop.Now(), when); };
  std::unique_ptr<LoopTimer> a, b, c;
  std::promise<void> done;
  OnLoop(loop, [&] {
    auto now = loop.Now();
    a = loop.NewTimer();
    b = loop.NewTimer();
    c = loop.NewTimer();
    a->Arm(now + 30ms, [&, now] { late_enough(now + 30ms), fired.push_back("a"); });
    b->Arm(now + 10ms, [&] { fired.push_back("b-old"); });
    b->Arm(now + 20ms, [&, now] { late_enough(now + 20ms), fired.push_back("b"); });  // replaces the first arming
    c->Arm(now + 5ms, [&] { fired.push_back("c"); });
    c->Cancel();
    auto d = loop.NewTimer();
    d->Arm(now, [&] { fired.push_back("d"); });
    d.reset();  // dropped with its timer
    auto e = loop.NewTimer().release();
    e->Arm(now + 40ms, [&, e, now] {
      late_enough(now + 40ms);
      fired.push_back("e");
      delete e;  // a timer may end itself from its own function
      done.set_value();
    });
  });
  done.get_future().wait();
  OnLoop(loop, [&] { a.reset(), b.reset(), c.reset(); });
  EXPECT_EQ(fired, (std::vector<std::string>{"b", "a", "e"}));
}

TEST(FiberLoop, TimersOfOneTimeFireInArmingOrderAndStaleArmsNeverFire) {
  FiberLoop loop;
  std::vector<std::string> fired;
  std::vector<std::unique_ptr<LoopTimer>> keep;
  std::promise<void> done;
  OnLoop(loop, [&] {
    auto now = loop.Now();
    // A timer that goes away leaves its arm behind; the timer made next
    // takes its place and must fire at its own time only.
    auto gone = loop.NewTimer();
    gone->Arm(now + 5ms, [&] { fired.push_back("gone"); });
    gone.reset();
    auto late = loop.NewTimer();
    late->Arm(now + 40ms, [&] { fired.push_back("late"); });
    keep.push_back(std::move(late));
    for (const char* name : {"same1", "same2", "same3"}) {
      auto t = loop.NewTimer();
      t->Arm(now + 20ms, [&fired, name] { fired.push_back(name); });
      keep.push_back(std::move(t));
    }
    // Many re-arms of one timer: only the last counts.
    auto busy = loop.NewTimer();
    for (int i = 0; i < 5000; ++i) {
      busy->Arm(now + 10ms + std::chrono::microseconds(i), [&fired, i] {
        fired.push_back("busy" + std::to_string(i));
      });
    }
    keep.push_back(std::move(busy));
    auto end = loop.NewTimer();
    end->Arm(now + 60ms, [&] { done.set_value(); });
    keep.push_back(std::move(end));
  });
  done.get_future().wait();
  OnLoop(loop, [&] { keep.clear(); });
  EXPECT_EQ(fired, (std::vector<std::string>{"busy4999", "same1", "same2", "same3", "late"}));
}

// Lines logged on the loop are held for a moment to be written together;
// a loop that then sleeps (here until a timer an hour away) still writes
// them out.
TEST(FiberLoop, LoggedLinesGoOutWhileTheLoopSleeps) {
  bc::testing::StderrFile err;
  {
    FiberLoop loop;
    std::unique_ptr<LoopTimer> far;
    OnLoop(loop, [&] {
      far = loop.NewTimer();
      far->Arm(loop.Now() + std::chrono::hours(1), [] {});
      Logf("[test] held {}", 1);
    });
    loop.Spawn([] { Logf("[test] held {}", 2); });
    bool out = false;
    for (int i = 0; i < 1000 && !out; ++i) {
      const std::string t = err.Text();
      out = t.find("[test] held 1\n") != std::string::npos &&
            t.find("[test] held 2\n") != std::string::npos;
      if (!out) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(out) << err.Text();
    OnLoop(loop, [&] { far.reset(); });
  }
}

TEST(FiberLoop, AnExceptionEndsOnlyItsFiberAndStopWakesParkedFibers) {
  std::atomic<bool> unwound{false};
  Pipe never;
  std::latch parked(1);
  {
    FiberLoop loop;
    loop.Spawn([] { throw std::runtime_error("boom"); });
    std::promise<void> after;
    loop.Spawn([&] { after.set_value(); });
    after.get_future().wait();

    loop.Spawn([&] {
      struct Guard {
        std::atomic<bool>& flag;
        ~Guard() { flag = true; }
      } guard{unwound};
      pollfd p{never.r, POLLIN, 0};
      parked.count_down();
      EXPECT_EQ(FiberLoop::Poll(std::span<pollfd>(&p, 1), std::nullopt), 1);
      EXPECT_TRUE(p.revents & POLLHUP);
    });
    parked.wait();
  }
  EXPECT_TRUE(unwound);
}

}  // namespace
}  // namespace bc::net
