// The login limiter: per client address, a cap on sign-in attempts within a
// sliding window, and a lock-out after a run of failed sign-ins.
//
// Allow is asked before a sign-in runs; RecordFailure or RecordSuccess
// after it. An address is refused while locked (the attempt is not
// recorded) and when its window already holds `max_requests` attempts (the
// refused attempt is recorded, so a client that keeps trying stays
// refused until it pauses). `fail_threshold` consecutive failures lock the
// address for `lockout`; every further failure locks it again; a success
// clears the count and the lock.
//
// The table is swept at most once per window: an address whose attempts
// have all left the window and that is not locked is forgotten (with its
// failure count), so a stream of new addresses cannot grow the table
// beyond those seen within about two windows.
//
// Thread-safety: safe for concurrent use; one mutex, held only for the
// few steps of each call.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace bc::identity {

struct LoginLimiterOptions {
  std::chrono::steady_clock::duration window = std::chrono::seconds(60);
  size_t max_requests = 10;
  int fail_threshold = 5;
  std::chrono::steady_clock::duration lockout = std::chrono::seconds(30);
};

class LoginLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  explicit LoginLimiter(LoginLimiterOptions opts = {}, NowFn now = &Clock::now);

  bool Allow(std::string_view addr);
  void RecordFailure(std::string_view addr);
  void RecordSuccess(std::string_view addr);

  // Addresses in the table (after the last sweep).
  size_t Size();

 private:
  struct State {
    std::deque<Clock::time_point> attempts;  // oldest first
    int failures = 0;
    Clock::time_point locked_until{};  // epoch: not locked
  };
  // Under mu_.
  State& Get(std::string_view addr);
  void MaybeSweep(Clock::time_point now);

  const LoginLimiterOptions opts_;
  const NowFn now_;
  std::mutex mu_;
  std::unordered_map<std::string, State> by_addr_;
  Clock::time_point last_sweep_;
};

}  // namespace bc::identity
