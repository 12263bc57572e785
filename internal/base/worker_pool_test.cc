#include "base/worker_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace bc {
namespace {

using namespace std::chrono_literals;

// A latch the jobs wait on.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void Wait() {
    std::unique_lock lk(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
    --waiting;
  }
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  bool WaitForWaiting(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return waiting == n; });
  }
};

template <typename F>
bool Eventually(F pred) {
  for (int i = 0; i < 10000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

TEST(WorkerPool, BoundedThreadsAndReplacementOfAbandonedJobs) {
  WorkerPool pool(2, 1);
  Gate first, rest;
  auto t1 = pool.Submit([&] { first.Wait(); });
  auto t2 = pool.Submit([&] { first.Wait(); });
  for (int i = 0; i < 3; ++i) pool.Submit([&] { rest.Wait(); });
  ASSERT_TRUE(first.WaitForWaiting(2));
  auto s = pool.stats();
  EXPECT_EQ(s.threads, 2);  // never more than `workers` for ordinary jobs
  EXPECT_EQ(s.queued, 3u);

  // Giving up one job lets one spare thread take the next job.
  pool.Abandon(t1);
  ASSERT_TRUE(rest.WaitForWaiting(1));
  s = pool.stats();
  EXPECT_EQ(s.threads, 3);
  EXPECT_EQ(s.abandoned, 1);
  EXPECT_EQ(s.queued, 2u);

  // The spares are used up: a second abandoned job shrinks the capacity.
  pool.Abandon(t2);
  s = pool.stats();
  EXPECT_EQ(s.threads, 3);
  EXPECT_EQ(s.queued, 2u);

  // When the abandoned jobs return, the pool is back to two threads for
  // ordinary jobs: the surplus thread ends, one job stays queued.
  first.Open();
  ASSERT_TRUE(Eventually([&] {
    auto st = pool.stats();
    return st.threads == 2 && st.abandoned == 0 && st.queued == 1;
  }));
  ASSERT_TRUE(rest.WaitForWaiting(2));
  rest.Open();
  ASSERT_TRUE(Eventually([&] { return pool.stats().threads <= 2 && pool.stats().queued == 0; }));
  EXPECT_EQ(pool.stats().abandoned, 0);
}

TEST(WorkerPool, AbandonAfterReturnChangesNothing) {
  WorkerPool pool(1, 4);
  std::mutex mu;
  std::condition_variable cv;
  bool ran = false;
  auto t = pool.Submit([&] {
    std::lock_guard lk(mu);
    ran = true;
    cv.notify_all();
  });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return ran; }));
  }
  ASSERT_TRUE(Eventually([&] { return pool.stats().queued == 0; }));
  // The job may still be between its return and the pool's bookkeeping;
  // either way the abandoned count must come back to zero.
  pool.Abandon(t);
  ASSERT_TRUE(Eventually([&] { return pool.stats().abandoned == 0; }));
  EXPECT_LE(pool.stats().threads, 1);
}

TEST(WorkerPool, RunQueuedHereDrainsOnTheCaller) {
  WorkerPool pool(1, 0);
  Gate g;
  pool.Submit([&] { g.Wait(); });
  ASSERT_TRUE(g.WaitForWaiting(1));
  int ran = 0;
  std::thread::id where;
  for (int i = 0; i < 3; ++i) {
    pool.Submit([&] {
      ++ran;
      where = std::this_thread::get_id();
    });
  }
  EXPECT_EQ(pool.RunQueuedHere(), 3u);
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(where, std::this_thread::get_id());
  g.Open();
}

}  // namespace
}  // namespace bc
