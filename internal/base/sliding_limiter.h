// SlidingLimiter: at most `max_requests` accepted requests per key within
// any window of `window`, kept in memory (one per process and purpose: the
// test alerts of a tenant, the push subscriptions of a user). Refused
// requests are not recorded; a key never holds more than `max_requests`
// times.
//
// Thread-safety: Allow may be called from any number of threads; its check
// and its record happen under one lock, so two simultaneous calls cannot
// both take the last free place.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace bc {

class SlidingLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::chrono::nanoseconds window;
    int max_requests = 1;
    // Whether a request exactly `window` old still counts against the key.
    bool edge_counts = false;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
  };

  struct Verdict {
    bool allowed = false;
    // When refused: the time until the oldest counted request leaves the
    // window (zero when allowed).
    std::chrono::nanoseconds wait{0};
  };

  explicit SlidingLimiter(Options opts) : opts_(std::move(opts)) {}

  Verdict Allow(const std::string& key);

 private:
  const Options opts_;
  std::mutex mu_;
  std::map<std::string, std::deque<Clock::time_point>> by_key_;
};

}  // namespace bc
