// Loop: an event loop that carries periodic work's timers (the agent's
// check scheduler, the control server's periodic tasks).
//
// All state of a loop's user lives on one loop thread: timers are created,
// armed and cancelled there only, and other threads hand work to it with
// Post. Production uses AsioLoop (one Asio io_context thread); tests use
// a loop whose clock they move by hand (base/testing/manual_loop.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace bc {

class LoopTimer {
 public:
  virtual ~LoopTimer() = default;  // loop thread only; a pending arming is dropped
  // Runs `fn` on the loop thread at `when` (at once if it has passed). A new
  // arming replaces the previous one, which then never runs.
  virtual void Arm(std::chrono::steady_clock::time_point when, std::function<void()> fn) = 0;
  // Drops a pending arming: its function never runs.
  virtual void Cancel() = 0;
};

class Loop {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~Loop() = default;
  // The loop's clock; any thread.
  virtual Clock::time_point Now() const = 0;
  // Runs `fn` on the loop thread, in the order of posting; any thread.
  virtual void Post(std::function<void()> fn) = 0;
  // A new timer; loop thread only.
  virtual std::unique_ptr<LoopTimer> NewTimer() = 0;
};

// A loop over one Asio io_context, run by one thread of its own that lives
// as long as the object. Handlers still queued at destruction are dropped.
class AsioLoop final : public Loop {
 public:
  AsioLoop();
  ~AsioLoop() override;
  AsioLoop(const AsioLoop&) = delete;
  AsioLoop& operator=(const AsioLoop&) = delete;

  Clock::time_point Now() const override;
  void Post(std::function<void()> fn) override;
  std::unique_ptr<LoopTimer> NewTimer() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bc
