#include "notify/delivery_tasks.h"

#include "base/guard.h"

namespace bc::notify {

DeliveryTasks::DeliveryTasks(int max_threads)
    : ctx_(Context::Background()), pool_(max_threads < 1 ? 1 : max_threads, 0, "delivery") {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

DeliveryTasks::~DeliveryTasks() { Shutdown(std::chrono::milliseconds(0)); }

void DeliveryTasks::Start(Task task) {
  {
    std::lock_guard lk(mu_);
    if (!stopped_) {
      ++pending_;
      pool_.Submit([this, task = std::move(task)]() mutable {
        RunGuarded("[notify] delivery task", [&] { task(ctx_); });
        task = nullptr;  // the task's captures go before it counts as done
        std::lock_guard lk(mu_);
        if (--pending_ == 0) idle_cv_.notify_all();
      });
      return;
    }
  }
  task(ctx_);  // after shutdown: ends at once and records its outcome here
}

size_t DeliveryTasks::Shutdown(std::chrono::milliseconds grace) {
  size_t cut = 0;
  {
    std::unique_lock lk(mu_);
    if (stopped_) return 0;
    idle_cv_.wait_for(lk, grace, [this] { return pending_ == 0; });
    cut = pending_;
    stopped_ = true;
  }
  cancel_();
  // Queued tasks still run, to their (prompt) end, so each records its
  // outcome; the pool drops nothing.
  WaitIdle();
  return cut;
}

void DeliveryTasks::WaitIdle() {
  std::unique_lock lk(mu_);
  idle_cv_.wait(lk, [this] { return pending_ == 0; });
}

DeliveryTasks::Stats DeliveryTasks::stats() const {
  size_t pending = 0;
  {
    std::lock_guard lk(mu_);
    pending = pending_;
  }
  return Stats{pool_.stats().threads, pending};
}

}  // namespace bc::notify
