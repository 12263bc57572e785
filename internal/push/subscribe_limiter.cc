#include "push/subscribe_limiter.h"

namespace bc::push {

bool SubscribeLimiter::Allow(const std::string& user_id) {
  if (user_id.empty()) return true;
  std::lock_guard lk(mu_);
  const auto now = now_();
  const auto cutoff = now - window_;
  auto& times = by_user_[user_id];
  while (!times.empty() && times.front() < cutoff) times.pop_front();
  if (static_cast<int>(times.size()) >= max_requests_) return false;
  times.push_back(now);
  return true;
}

}  // namespace bc::push
