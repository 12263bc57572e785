#include "base/testing/manual_loop.h"

#include <future>

namespace bc::testing {

class ManualLoop::Timer final : public LoopTimer {
 public:
  explicit Timer(ManualLoop* loop) : loop_(loop) {}
  ~Timer() override { Cancel(); }

  void Arm(Clock::time_point when, std::function<void()> fn) override {
    Cancel();
    id_ = loop_->next_id_++;
    loop_->timers_.emplace(when, Entry{id_, std::move(fn)});
  }

  void Cancel() override {
    if (id_ == 0) return;
    for (auto it = loop_->timers_.begin(); it != loop_->timers_.end(); ++it) {
      if (it->second.id == id_) {
        loop_->timers_.erase(it);
        break;
      }
    }
    id_ = 0;
  }

 private:
  ManualLoop* loop_;
  uint64_t id_ = 0;
};

ManualLoop::ManualLoop()
    : start_(Clock::time_point{} + std::chrono::hours(24 * 365)), now_(start_) {
  thread_ = std::thread([this] { RunThread(); });
}

ManualLoop::~ManualLoop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

Loop::Clock::time_point ManualLoop::Now() const {
  std::lock_guard lk(mu_);
  return now_;
}

void ManualLoop::Post(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    posted_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

std::unique_ptr<LoopTimer> ManualLoop::NewTimer() { return std::make_unique<Timer>(this); }

void ManualLoop::RunThread() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stopping_ || !posted_.empty(); });
    if (stopping_) return;
    auto fn = std::move(posted_.front());
    posted_.pop_front();
    lk.unlock();
    fn();
    fn = nullptr;
    lk.lock();
  }
}

void ManualLoop::Advance(Clock::duration d) {
  std::promise<void> done;
  Post([&] {
    Clock::time_point target;
    {
      std::lock_guard lk(mu_);
      target = now_ + d;
    }
    while (!timers_.empty() && timers_.begin()->first <= target) {
      auto it = timers_.begin();
      auto when = it->first;
      auto fn = std::move(it->second.fn);
      timers_.erase(it);
      {
        std::lock_guard lk(mu_);
        if (when > now_) now_ = when;
      }
      fn();
    }
    {
      std::lock_guard lk(mu_);
      now_ = target;
    }
    done.set_value();
  });
  done.get_future().wait();
}

void ManualLoop::Sync() {
  std::promise<void> done;
  Post([&] { done.set_value(); });
  done.get_future().wait();
}

}  // namespace bc::testing
