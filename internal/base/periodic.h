// PeriodicTask: one long-lived task (the alert engine's evaluation,
// escalation and log pruning; the control server's time-series maintenance
// and gossip refresh) that runs once at its start and then on every tick of
// a fixed period until it is stopped.
//
// Timing lives on a bc::Loop and the runs happen on that loop's thread, one
// at a time: a run never overlaps the next. Ticks keep their grid (start +
// k * period); a run that outlasts a period is followed at once by one more
// run, and the ticks it missed beyond that are dropped, as with a ticker
// that holds one pending tick. Without a loop of its own the task makes one
// (one thread), so tasks never wait on each other; tests hand
// in a bc::testing::ManualLoop and drive the clock.
//
// Thread-safety: Start and Stop from any thread but the loop's own; `run` is
// called on the loop thread with the task's context, which Stop cancels.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/loop.h"

namespace bc {

class PeriodicTask {
 public:
  // `loop` may be null (a loop of the task's own) and is not owned
  // otherwise. `period` is read at each Start; a period of zero or less is
  // taken as one second.
  PeriodicTask(Loop* loop, std::function<std::chrono::nanoseconds()> period,
               std::function<void(const Context&)> run);
  // Stops the task when it still runs.
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  // Starts the runs on a context derived from `ctx`: the first at once.
  // Does nothing while running.
  void Start(const Context& ctx);
  // Cancels the task's context and returns once no run is in progress and
  // none will follow. A run under way is not interrupted: it sees its
  // context cancelled. Does nothing when not running.
  void Stop();

 private:
  struct State;
  void Arm(const std::shared_ptr<State>& st);
  void RunOnce(const std::shared_ptr<State>& st);

  std::unique_ptr<Loop> own_loop_;
  Loop* loop_;
  std::function<std::chrono::nanoseconds()> period_fn_;
  std::function<void(const Context&)> run_;

  std::mutex mu_;
  std::shared_ptr<State> state_;  // of the current start; null when stopped
};

}  // namespace bc
