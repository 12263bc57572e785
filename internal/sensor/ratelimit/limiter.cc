#include "sensor/ratelimit/limiter.h"

namespace bc::ratelimit {

using namespace std::chrono_literals;

Config WithDefaults(Config cfg) {
  if (cfg.max_per_interval <= 0) cfg.max_per_interval = 10;
  if (cfg.interval <= 0ns) cfg.interval = 1min;
  if (cfg.backoff_base <= 0ns) cfg.backoff_base = 30s;
  if (cfg.backoff_max <= 0ns) cfg.backoff_max = 10min;
  if (cfg.failure_threshold <= 0) cfg.failure_threshold = 3;
  return cfg;
}

Limiter::Limiter(Config cfg, std::function<Clock::time_point()> now)
    : cfg_(WithDefaults(cfg)), now_(std::move(now)) {
  if (!now_) now_ = [] { return Clock::now(); };
}

Limiter::DeviceState& Limiter::GetOrCreate(const std::string& key) { return devices_[key]; }

void Limiter::PruneWindow(DeviceState& st, Clock::time_point now) const {
  // An entry exactly one window old stays.
  const auto oldest = now - cfg_.interval;
  while (!st.timestamps.empty() && st.timestamps.front() < oldest) st.timestamps.pop_front();
}

bool Limiter::Allow(const std::string& key) {
  std::lock_guard lk(mu_);
  const auto now = now_();
  auto& st = GetOrCreate(key);
  PruneWindow(st, now);
  if (st.backoff_until && now < *st.backoff_until) return false;
  if (static_cast<int>(st.timestamps.size()) >= cfg_.max_per_interval) return false;
  st.timestamps.push_back(now);
  return true;
}

void Limiter::RecordSuccess(const std::string& key) {
  std::lock_guard lk(mu_);
  auto& st = GetOrCreate(key);
  st.failures = 0;
  st.backoff_until.reset();
}

void Limiter::RecordFailure(const std::string& key) {
  std::lock_guard lk(mu_);
  const auto now = now_();
  auto& st = GetOrCreate(key);
  ++st.failures;
  if (st.failures < cfg_.failure_threshold) return;
  auto pause = cfg_.backoff_base;
  for (int i = 0; i < st.failures - cfg_.failure_threshold; ++i) {
    pause *= 2;
    if (pause >= cfg_.backoff_max) {
      pause = cfg_.backoff_max;
      break;
    }
  }
  st.backoff_until = now + pause;
}

}  // namespace bc::ratelimit
