// The limit on browser subscriptions per user: at most `max_requests`
// subscribe calls let through within any `window` (10 in 60 seconds in the
// control server). Refused calls are not counted; every allowed call is,
// also when it then fails. One limiter per control server, kept in memory
// only.
//
// Thread-safety: Allow may be called from any number of request threads;
// its check and its record happen under one lock, so two simultaneous
// calls cannot both take the last free place.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/sliding_limiter.h"

namespace bc::push {

class SubscribeLimiter {
 public:
  using Clock = SlidingLimiter::Clock;
  SubscribeLimiter(std::chrono::seconds window, int max_requests,
                   std::function<Clock::time_point()> now = [] { return Clock::now(); })
      : limiter_({.window = window, .max_requests = max_requests, .edge_counts = true, .now = std::move(now)}) {}

  // An empty user id is always allowed and never recorded.
  bool Allow(const std::string& user_id);

 private:
  SlidingLimiter limiter_;
};

}  // namespace bc::push
