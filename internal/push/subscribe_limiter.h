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
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace bc::push {

class SubscribeLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  SubscribeLimiter(std::chrono::seconds window, int max_requests,
                   std::function<Clock::time_point()> now = [] { return Clock::now(); })
      : window_(window), max_requests_(max_requests), now_(std::move(now)) {}

  // An empty user id is always allowed and never recorded.
  bool Allow(const std::string& user_id);

 private:
  std::mutex mu_;
  std::map<std::string, std::deque<Clock::time_point>> by_user_;
  const std::chrono::seconds window_;
  const int max_requests_;
  const std::function<Clock::time_point()> now_;
};

}  // namespace bc::push
