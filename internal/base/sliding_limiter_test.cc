#include "base/sliding_limiter.h"

#include <gtest/gtest.h>

namespace bc {
namespace {

using namespace std::chrono_literals;

TEST(SlidingLimiter, ThreePerKeyInAnyWindowWithTheWaitUntilTheOldestLeaves) {
  const auto t0 = SlidingLimiter::Clock::time_point{} + 1000s;
  auto now = t0;
  SlidingLimiter lim({.window = 60s, .max_requests = 3, .now = [&] { return now; }});
  for (auto at : {0s, 10s, 20s}) {
    now = t0 + at;
    EXPECT_TRUE(lim.Allow("a").allowed) << at.count();
  }
  now = t0 + 30s + 400ms;
  auto refused = lim.Allow("a");
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.wait, 29s + 600ms);  // until the first leaves the window
  EXPECT_TRUE(lim.Allow("b").allowed);   // per key

  now = t0 + 60s;  // exactly a window after the first: it no longer counts
  EXPECT_TRUE(lim.Allow("a").allowed);
  EXPECT_FALSE(lim.Allow("a").allowed);  // refusals were not recorded
}

TEST(SlidingLimiter, EdgeCountsKeepsARequestExactlyAWindowOld) {
  const auto t0 = SlidingLimiter::Clock::time_point{} + 1000s;
  auto now = t0;
  SlidingLimiter lim({.window = 60s, .max_requests = 1, .edge_counts = true, .now = [&] { return now; }});
  EXPECT_TRUE(lim.Allow("a").allowed);
  now = t0 + 60s;
  EXPECT_FALSE(lim.Allow("a").allowed);
  now = t0 + 60s + 1ms;
  EXPECT_TRUE(lim.Allow("a").allowed);
}

}  // namespace
}  // namespace bc
