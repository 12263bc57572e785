// Limiter: protects monitored targets from the agent itself.
//
// Per key (a check's target text) it admits at most MaxPerInterval runs in
// any sliding window of Interval, and after FailureThreshold consecutive
// failures it refuses every run for a pause that starts at BackoffBase and
// doubles with each further failure up to BackoffMax. Every sensor naming the
// same target shares one budget and one failure count.
//
// Only admitted runs are counted against the window: a refused call leaves
// no trace, so a target that is asked more often than its budget is held
// back for the rest of the window and then admitted again, never starved.
//
// Thread-safety: all operations are safe from any thread; one lock covers
// the whole table and the clock is read inside it.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace bc::ratelimit {

using Clock = std::chrono::steady_clock;

struct Config {
  int max_per_interval = 0;                 // default 10
  std::chrono::nanoseconds interval{0};     // default 1 minute
  std::chrono::nanoseconds backoff_base{0}; // default 30 seconds
  std::chrono::nanoseconds backoff_max{0};  // default 10 minutes
  int failure_threshold = 0;                // default 3
};

// The config with every field of zero or less replaced by its default.
Config WithDefaults(Config cfg);

class Limiter {
 public:
  // `now` replaces the clock (tests); empty means the steady clock.
  explicit Limiter(Config cfg, std::function<Clock::time_point()> now = {});

  // Whether a run on `key` may proceed now. An admitted call is counted in
  // the key's window; a refused one is not.
  bool Allow(const std::string& key);
  // The run on `key` succeeded: failures reset, any pause ends.
  void RecordSuccess(const std::string& key);
  // The run on `key` failed: one more consecutive failure, and from the
  // threshold on a pause of doubling length.
  void RecordFailure(const std::string& key);

  const Config& config() const { return cfg_; }

 private:
  struct DeviceState {
    std::deque<Clock::time_point> timestamps;  // admitted calls in the window
    int failures = 0;
    std::optional<Clock::time_point> backoff_until;
  };
  DeviceState& GetOrCreate(const std::string& key);
  void PruneWindow(DeviceState& st, Clock::time_point now) const;

  const Config cfg_;
  std::mutex mu_;
  std::unordered_map<std::string, DeviceState> devices_;
  std::function<Clock::time_point()> now_;
};

}  // namespace bc::ratelimit
