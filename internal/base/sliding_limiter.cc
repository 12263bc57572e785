#include "base/sliding_limiter.h"

namespace bc {

SlidingLimiter::Verdict SlidingLimiter::Allow(const std::string& key) {
  std::lock_guard lk(mu_);
  const auto now = opts_.now();
  const auto cutoff = now - opts_.window;
  auto& times = by_key_[key];
  while (!times.empty() && (opts_.edge_counts ? times.front() < cutoff : times.front() <= cutoff)) {
    times.pop_front();
  }
  if (static_cast<int>(times.size()) >= opts_.max_requests) {
    auto wait = opts_.window - (now - times.front());
    return Verdict{false, std::chrono::duration_cast<std::chrono::nanoseconds>(wait)};
  }
  times.push_back(now);
  return Verdict{true, {}};
}

}  // namespace bc
