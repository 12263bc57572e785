// ManualLoop: a Loop whose clock only moves when a test says so.
//
// Posted work runs at once on the loop's own thread, as on a real loop;
// timers fire only inside Advance, in time order, each with the clock set to
// its due time. Use it to drive the scheduler through minutes of intervals in
// milliseconds of real time.
//
// Thread-safety: Now and Post from any thread; Advance and Sync from a test
// thread (never from the loop thread).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/loop.h"

namespace bc::testing {

class ManualLoop final : public Loop {
 public:
  ManualLoop();
  ~ManualLoop() override;

  Clock::time_point Now() const override;
  void Post(std::function<void()> fn) override;
  std::unique_ptr<LoopTimer> NewTimer() override;

  // Moves the clock forward by `d`, firing every timer that falls due on the
  // way (including timers armed by those that fire); returns when done.
  void Advance(Clock::duration d);
  // Returns once everything posted before the call has run.
  void Sync();
  // The clock's starting point.
  Clock::time_point start() const { return start_; }

 private:
  class Timer;
  friend class Timer;
  void RunThread();

  const Clock::time_point start_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> posted_;
  bool stopping_ = false;
  Clock::time_point now_;  // guarded by mu_
  // Loop thread only.
  struct Entry {
    uint64_t id;
    std::function<void()> fn;
  };
  std::multimap<Clock::time_point, Entry> timers_;
  uint64_t next_id_ = 1;
  std::thread thread_;
};

}  // namespace bc::testing
