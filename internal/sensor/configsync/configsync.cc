#include "sensor/configsync/configsync.h"

#include <set>

#include <fmt/format.h>

#include "base/guard.h"
#include "base/log.h"

namespace bc::configsync {

using namespace std::chrono_literals;

std::string Fingerprint(const sensor::CheckConfig& cfg) {
  // std::map keeps the keys in ascending byte order.
  std::string out = fmt::format(
      "{}|{}|{}|", cfg.plugin, cfg.target,
      std::chrono::duration_cast<std::chrono::seconds>(cfg.interval).count());
  for (const auto& [k, v] : cfg.params) {
    out += k;
    out += '=';
    out += v;
    out += ';';
  }
  return out;
}

ConfigSync::ConfigSync(Source& src, Scheduler& sched, std::chrono::nanoseconds period)
    : src_(src), sched_(sched), period_(period > 0ns ? period : 1min) {}

void ConfigSync::Start(const Context& ctx) {
  auto next = Context::Clock::now();
  while (!ctx.Done()) {
    // A sync that fails in an unexpected way is logged; the next one comes
    // on time.
    RunGuarded("[configsync] sync", [&] { Sync(ctx); });
    const auto now = Context::Clock::now();
    next += period_;
    if (next <= now) {
      // Ticks missed during a slow sync collapse into one, due now.
      auto missed = (now - next) / period_;
      next += missed * period_;
    }
    if (!ctx.SleepFor(next - Context::Clock::now())) return;
  }
}

void ConfigSync::Sync(const Context& ctx) {
  auto list = src_.Fetch(ctx);
  if (!list) {
    Logf("[configsync] fetch: {}", list.error().Message());
    return;
  }
  int added = 0, updated = 0, removed = 0;
  std::set<std::string> seen;
  for (auto& cfg : *list) {
    if (cfg.sensor_id.empty()) continue;
    seen.insert(cfg.sensor_id);
    auto fp = Fingerprint(cfg);
    auto it = known_.find(cfg.sensor_id);
    if (it != known_.end() && it->second == fp) continue;
    if (cfg.interval <= 0ns) cfg.interval = 60s;
    sched_.Register(cfg);
    if (it != known_.end()) {
      ++updated;
      it->second = std::move(fp);
    } else {
      ++added;
      known_.emplace(cfg.sensor_id, std::move(fp));
    }
  }
  for (auto it = known_.begin(); it != known_.end();) {
    if (seen.contains(it->first)) {
      ++it;
      continue;
    }
    sched_.Unregister(it->first);
    it = known_.erase(it);
    ++removed;
  }
  if (added || updated || removed) {
    Logf("[configsync] synced: +{} added, {} updated, {} removed, {} total", added, updated,
         removed, known_.size());
  }
}

}  // namespace bc::configsync
