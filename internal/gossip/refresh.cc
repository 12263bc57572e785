#include "gossip/refresh.h"

#include "base/guard.h"

namespace bc::gossip {

RefreshTask::RefreshTask(const Context& ctx, Gossip& node, std::chrono::nanoseconds interval) {
  if (interval <= std::chrono::nanoseconds::zero()) interval = kRefreshInterval;
  auto [task_ctx, cancel] = WithCancel(ctx);
  cancel_ = std::move(cancel);
  thread_ = std::thread([c = task_ctx, &node, interval] {
    using Clock = Context::Clock;
    const auto period = std::chrono::duration_cast<Clock::duration>(interval);
    auto next = Clock::now();
    for (;;) {
      // A fixed-rate ticker: ticks missed while busy are skipped, not piled up.
      next += period;
      auto now = Clock::now();
      if (next < now) next = now;
      if (!c.SleepFor(next - now)) return;
      RunGuarded("gossip: refresh",
                 [&] { node.UpdateState(static_cast<int64_t>(node.Peers().size()), 0, 0); });
    }
  });
}

RefreshTask::~RefreshTask() {
  cancel_();
  thread_.join();
}

}  // namespace bc::gossip
