#include "push/subscribe_limiter.h"

namespace bc::push {

bool SubscribeLimiter::Allow(const std::string& user_id) {
  if (user_id.empty()) return true;
  return limiter_.Allow(user_id).allowed;
}

}  // namespace bc::push
