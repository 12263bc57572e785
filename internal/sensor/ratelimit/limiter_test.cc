#include "sensor/ratelimit/limiter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bc::ratelimit {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
  Clock::time_point t = Clock::time_point{} + 1000h;
  std::function<Clock::time_point()> fn() {
    return [this] { return t; };
  }
};

TEST(Limiter, DefaultsFillEveryField) {
  auto c = WithDefaults(Config{.max_per_interval = -1, .interval = 0s});
  EXPECT_EQ(c.max_per_interval, 10);
  EXPECT_EQ(c.interval, 1min);
  EXPECT_EQ(c.backoff_base, 30s);
  EXPECT_EQ(c.backoff_max, 10min);
  EXPECT_EQ(c.failure_threshold, 3);
  auto kept = WithDefaults(Config{.max_per_interval = 2, .interval = 5s});
  EXPECT_EQ(kept.max_per_interval, 2);
  EXPECT_EQ(kept.interval, 5s);
}

// One step of a scripted scenario on a single limiter.
struct Step {
  std::chrono::nanoseconds advance;  // moved before the action
  enum { kAllow, kSuccess, kFailure } action;
  std::string key;
  bool want = true;  // for kAllow
};

struct Scenario {
  std::string name;
  std::vector<Step> steps;
};

std::vector<Step> Repeat(int n, Step s) { return std::vector<Step>(n, s); }

std::vector<Scenario> Scenarios() {
  std::vector<Scenario> out;
  {
    // Ten runs within a minute pass, the eleventh is held back.
    Scenario s{"window"};
    s.steps = Repeat(10, {1s, Step::kAllow, "a", true});
    s.steps.push_back({1s, Step::kAllow, "a", false});
    out.push_back(s);
  }
  {
    // A call exactly one window after the first still sees it: refused. A
    // nanosecond later the first call has left the window.
    Scenario s{"window edge"};
    s.steps.push_back({0s, Step::kAllow, "a", true});
    auto nine = Repeat(9, {1s, Step::kAllow, "a", true});
    s.steps.insert(s.steps.end(), nine.begin(), nine.end());
    s.steps.push_back({51s, Step::kAllow, "a", false});  // t = 60s
    s.steps.push_back({1ns, Step::kAllow, "a", true});
    out.push_back(s);
  }
  {
    // Twelve sensors of 60 s on one target: two are held back each minute,
    // but every minute ten get through (refused calls are not counted).
    Scenario s{"busy target is released"};
    for (int minute = 0; minute < 3; ++minute) {
      for (int i = 0; i < 12; ++i) {
        s.steps.push_back({i == 0 && minute > 0 ? 60s - 1100ms + 50ms : (i == 0 ? 0s : 100ms),
                           Step::kAllow, "a", i < 10});
      }
    }
    out.push_back(s);
  }
  {
    // Keys are independent budgets.
    Scenario s{"keys apart"};
    s.steps = Repeat(10, {0s, Step::kAllow, "a", true});
    s.steps.push_back({0s, Step::kAllow, "b", true});
    s.steps.push_back({0s, Step::kAllow, "a", false});
    out.push_back(s);
  }
  {
    // Three failures: held back for 30 s, then admitted again.
    Scenario s{"backoff"};
    s.steps = {{0s, Step::kFailure, "a"}, {0s, Step::kFailure, "a"},
               {0s, Step::kAllow, "a", true}, {0s, Step::kFailure, "a"},
               {29s, Step::kAllow, "a", false}, {1s, Step::kAllow, "a", true},
               // A fourth failure doubles the pause to one minute.
               {0s, Step::kFailure, "a"}, {59s, Step::kAllow, "a", false},
               {1s, Step::kAllow, "a", true}};
    out.push_back(s);
  }
  {
    // Two sensors on one target share the failure count; a success of
    // either ends the pause for both at once.
    Scenario s{"shared failures and success ends pause"};
    s.steps = {{0s, Step::kFailure, "h"}, {0s, Step::kFailure, "h"},
               {0s, Step::kFailure, "h"}, {1s, Step::kAllow, "h", false},
               {0s, Step::kSuccess, "h"}, {0s, Step::kAllow, "h", true},
               // The count starts over: two more failures are no pause.
               {0s, Step::kFailure, "h"}, {0s, Step::kFailure, "h"},
               {0s, Step::kAllow, "h", true}};
    out.push_back(s);
  }
  return out;
}

TEST(Limiter, Scenarios) {
  for (const auto& sc : Scenarios()) {
    SCOPED_TRACE(sc.name);
    FakeClock clk;
    Limiter lim(Config{}, clk.fn());
    int i = 0;
    for (const auto& st : sc.steps) {
      SCOPED_TRACE("step " + std::to_string(i++));
      clk.t += st.advance;
      switch (st.action) {
        case Step::kAllow:
          EXPECT_EQ(lim.Allow(st.key), st.want);
          break;
        case Step::kSuccess:
          lim.RecordSuccess(st.key);
          break;
        case Step::kFailure:
          lim.RecordFailure(st.key);
          break;
      }
    }
  }
}

// The pause after the n-th consecutive failure: 30 s at the third, doubling
// to the 10-minute ceiling from the eighth on.
TEST(Limiter, PauseDoublesUpToCeiling) {
  struct Case {
    int failures;
    std::chrono::nanoseconds pause;
  };
  const Case cases[] = {{3, 30s},  {4, 1min},  {5, 2min},   {6, 4min},
                        {7, 8min}, {8, 10min}, {9, 10min}, {30, 10min}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    FakeClock clk;
    Limiter lim(Config{}, clk.fn());
    for (int i = 0; i < c.failures; ++i) lim.RecordFailure("k");
    clk.t += c.pause - 1ns;
    EXPECT_FALSE(lim.Allow("k"));
    clk.t += 1ns;
    EXPECT_TRUE(lim.Allow("k"));
  }
}

TEST(Limiter, CustomConfig) {
  FakeClock clk;
  Limiter lim(Config{.max_per_interval = 2, .interval = 10s, .backoff_base = 1s,
                     .backoff_max = 3s, .failure_threshold = 1},
              clk.fn());
  EXPECT_TRUE(lim.Allow("x"));
  EXPECT_TRUE(lim.Allow("x"));
  EXPECT_FALSE(lim.Allow("x"));
  clk.t += 10s + 1ns;
  lim.RecordFailure("x");  // threshold 1: pause 1 s at once
  EXPECT_FALSE(lim.Allow("x"));
  clk.t += 1s;
  EXPECT_TRUE(lim.Allow("x"));
  lim.RecordFailure("x");
  lim.RecordFailure("x");  // 1 s doubled twice is 4 s, capped at 3 s
  clk.t += 3s - 1ns;
  EXPECT_FALSE(lim.Allow("x"));
  clk.t += 1ns;
  EXPECT_TRUE(lim.Allow("x"));
}

}  // namespace
}  // namespace bc::ratelimit
