#include "notify/delivery_tasks.h"

namespace bc::notify {

DeliveryTasks::DeliveryTasks(int max_threads)
    : max_threads_(max_threads < 1 ? 1 : max_threads), ctx_(Context::Background()) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

DeliveryTasks::~DeliveryTasks() { Shutdown(std::chrono::milliseconds(0)); }

void DeliveryTasks::Start(Task task) {
  {
    std::lock_guard lk(mu_);
    if (!stopped_) {
      queue_.push_back(std::move(task));
      ++pending_;
      if (queue_.size() > static_cast<size_t>(idle_threads_) &&
          static_cast<int>(threads_.size()) < max_threads_) {
        threads_.emplace_back([this] { Run(); });
      }
      cv_.notify_one();
      return;
    }
  }
  task(ctx_);  // after shutdown: ends at once and records its outcome here
}

void DeliveryTasks::Run() {
  std::unique_lock lk(mu_);
  for (;;) {
    ++idle_threads_;
    cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
    --idle_threads_;
    if (queue_.empty()) return;  // stopping with nothing left
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    task(ctx_);
    task = nullptr;
    lk.lock();
    if (--pending_ == 0) idle_cv_.notify_all();
  }
}

size_t DeliveryTasks::Shutdown(std::chrono::milliseconds grace) {
  std::vector<std::thread> threads;
  size_t cut = 0;
  {
    std::unique_lock lk(mu_);
    if (stopped_) return 0;
    idle_cv_.wait_for(lk, grace, [this] { return pending_ == 0; });
    cut = pending_;
    stopping_ = true;
    stopped_ = true;
    threads.swap(threads_);
  }
  cancel_();
  cv_.notify_all();
  for (auto& t : threads) t.join();  // queued tasks run to their (prompt) end first
  return cut;
}

void DeliveryTasks::WaitIdle() {
  std::unique_lock lk(mu_);
  idle_cv_.wait(lk, [this] { return pending_ == 0; });
}

DeliveryTasks::Stats DeliveryTasks::stats() const {
  std::lock_guard lk(mu_);
  return Stats{static_cast<int>(threads_.size()), pending_};
}

}  // namespace bc::notify
