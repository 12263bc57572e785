#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/guard.h"
#include "base/loop.h"

namespace bc {

namespace asio = boost::asio;

namespace {

class AsioTimer final : public LoopTimer {
 public:
  explicit AsioTimer(asio::io_context& io)
      : timer_(io), gen_(std::make_shared<uint64_t>(0)) {}
  ~AsioTimer() override { Cancel(); }

  void Arm(std::chrono::steady_clock::time_point when, std::function<void()> fn) override {
    // A handler that was already queued when the timer was re-armed or
    // cancelled still runs with success; the generation drops it.
    uint64_t g = ++*gen_;
    timer_.expires_at(when);
    timer_.async_wait([gen = gen_, g, fn = std::move(fn)](const boost::system::error_code& ec) {
      if (ec || *gen != g) return;
      RunGuarded("[loop] timer", fn);
    });
  }

  void Cancel() override {
    ++*gen_;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<uint64_t> gen_;  // touched on the loop thread only
};

}  // namespace

struct AsioLoop::Impl {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
};

AsioLoop::AsioLoop() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([io = &impl_->io] { RunLoopGuarded("[loop] timer", *io); });
}

AsioLoop::~AsioLoop() {
  impl_->work.reset();
  impl_->io.stop();
  impl_->thread.join();
}

Loop::Clock::time_point AsioLoop::Now() const { return Clock::now(); }

void AsioLoop::Post(std::function<void()> fn) {
  asio::post(impl_->io, [fn = std::move(fn)] { RunGuarded("[loop] posted work", fn); });
}

std::unique_ptr<LoopTimer> AsioLoop::NewTimer() { return std::make_unique<AsioTimer>(impl_->io); }

}  // namespace bc
