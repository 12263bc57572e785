#include "identity/limiter.h"

#include <gtest/gtest.h>

namespace bc::identity {
namespace {

using namespace std::chrono_literals;

class LimiterTest : public ::testing::Test {
 protected:
  LoginLimiter::Clock::time_point now_ = LoginLimiter::Clock::time_point(1000h);
  LoginLimiter limiter_{LoginLimiterOptions{}, [this] { return now_; }};

  // A sign-in as the middleware runs it: admitted, then judged.
  bool Attempt(const std::string& addr, bool succeeds) {
    if (!limiter_.Allow(addr)) return false;
    succeeds ? limiter_.RecordSuccess(addr) : limiter_.RecordFailure(addr);
    return true;
  }
};

TEST_F(LimiterTest, TenAttemptsPerMinuteAndRefusedOnesStillCount) {
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(Attempt("10.0.0.1", true)) << i;
    now_ += 1s;
  }
  EXPECT_FALSE(Attempt("10.0.0.1", true)) << "the eleventh within a minute";
  EXPECT_TRUE(Attempt("10.0.0.2", true)) << "another address is not affected";
  // At 60 s the window (its bound included) still holds every attempt.
  now_ += 50s;
  EXPECT_FALSE(Attempt("10.0.0.1", true));
  // After a pause longer than the window the address is admitted again.
  now_ += 61s;
  EXPECT_TRUE(Attempt("10.0.0.1", true));
}

TEST_F(LimiterTest, FiveFailuresLockOutThenEachFurtherFailureLocksAgain) {
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Attempt("a", false)) << i;
  EXPECT_FALSE(Attempt("a", true)) << "locked even with the right password";
  now_ += 29s;
  EXPECT_FALSE(limiter_.Allow("a"));
  now_ += 1s;
  EXPECT_TRUE(Attempt("a", false)) << "the lock has ended";
  EXPECT_FALSE(limiter_.Allow("a")) << "one more failure locks again";
  now_ += 30s;
  EXPECT_TRUE(Attempt("a", true));
  EXPECT_TRUE(Attempt("a", false)) << "a success cleared count and lock";
  EXPECT_TRUE(Attempt("a", false));
}

TEST_F(LimiterTest, AttemptsRefusedDuringALockoutAreNotRecorded) {
  for (int i = 0; i < 5; ++i) Attempt("a", false);
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(limiter_.Allow("a"));
  now_ += 30s;
  // Five attempts of the window are used; five more are admitted.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Attempt("a", true)) << i;
  EXPECT_FALSE(limiter_.Allow("a"));
}

TEST_F(LimiterTest, AddressesIdleForAWindowAreSwept) {
  for (int i = 0; i < 1000; ++i) Attempt("10.1." + std::to_string(i), true);
  EXPECT_EQ(limiter_.Size(), 1000u);
  now_ += 30s;
  Attempt("late", true);
  now_ += 31s;  // the first thousand have been idle for more than a window
  limiter_.Allow("trigger");
  EXPECT_EQ(limiter_.Size(), 2u) << "only late and trigger stay";
}

}  // namespace
}  // namespace bc::identity
