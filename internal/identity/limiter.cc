#include "identity/limiter.h"

namespace bc::identity {

LoginLimiter::LoginLimiter(LoginLimiterOptions opts, NowFn now)
    : opts_(opts), now_(std::move(now)), last_sweep_(now_()) {}

LoginLimiter::State& LoginLimiter::Get(std::string_view addr) {
  auto it = by_addr_.find(std::string(addr));
  if (it == by_addr_.end()) it = by_addr_.emplace(std::string(addr), State{}).first;
  return it->second;
}

void LoginLimiter::MaybeSweep(Clock::time_point now) {
  if (now - last_sweep_ < opts_.window) return;
  last_sweep_ = now;
  const auto horizon = now - opts_.window;
  for (auto it = by_addr_.begin(); it != by_addr_.end();) {
    const State& s = it->second;
    bool idle = s.attempts.empty() || s.attempts.back() < horizon;
    if (idle && s.locked_until <= now) {
      it = by_addr_.erase(it);
    } else {
      ++it;
    }
  }
}

bool LoginLimiter::Allow(std::string_view addr) {
  std::lock_guard lk(mu_);
  const auto now = now_();
  MaybeSweep(now);
  State& s = Get(addr);
  if (now < s.locked_until) return false;
  const auto horizon = now - opts_.window;
  while (!s.attempts.empty() && s.attempts.front() < horizon) s.attempts.pop_front();
  s.attempts.push_back(now);
  // Only whether the window holds more than max_requests matters, so the
  // newest max_requests + 1 instants are enough to decide.
  if (s.attempts.size() > opts_.max_requests + 1) s.attempts.pop_front();
  return s.attempts.size() <= opts_.max_requests;
}

void LoginLimiter::RecordFailure(std::string_view addr) {
  std::lock_guard lk(mu_);
  const auto now = now_();
  State& s = Get(addr);
  if (++s.failures >= opts_.fail_threshold) s.locked_until = now + opts_.lockout;
}

void LoginLimiter::RecordSuccess(std::string_view addr) {
  std::lock_guard lk(mu_);
  State& s = Get(addr);
  s.failures = 0;
  s.locked_until = Clock::time_point{};
}

size_t LoginLimiter::Size() {
  std::lock_guard lk(mu_);
  return by_addr_.size();
}

}  // namespace bc::identity
