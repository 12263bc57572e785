// Scheduler: runs every registered check on its interval and delivers each
// result as a MetricPoint.
//
// Design, for thousands of checks on a few threads:
// - Each check is one logical task: a timer on the scheduler's event loop
//   (one thread), armed for its start delay and then for each tick of its
//   interval. No thread belongs to a check.
// - A tick hands the run to a bounded worker pool (SchedulerOptions::workers
//   threads, 64 by default), where the plugin's blocking Check and the
//   delivery happen. Runs of one check never overlap: a tick that falls
//   during a run is kept as one pending tick and runs as soon as the run
//   returns; further ticks collapse into it.
// - Each run gets a context with the check's time-out. A plugin that ignores
//   it is given up once the time-out plus a grace (1 s by default) has
//   passed: the run's result is discarded, the check is free to run at its
//   next tick, its worker thread stops counting against the pool and a
//   replacement may start (at most SchedulerOptions::spare_workers extra
//   threads, 64 by default). So an overrunning check stalls neither the
//   other checks nor Stop for longer than its own time-out plus the grace.
//
// Delivery goes through the first of publisher, sink and store handle that
// is attached (see SetPublisher, SetSink and the constructor's `db`).
//
// Thread-safety: Register, Unregister, Start and Stop are safe from any
// thread (the lock guards the check table and the run state only; no check
// run holds it). The Set* operations must be called before Start and never
// afterwards. The attached components must be safe for concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/context.h"
#include "base/loop.h"
#include "base/timefmt.h"
#include "base/worker_pool.h"
#include "sensor/check_config.h"
#include "sensor/configsync/configsync.h"
#include "sensor/ratelimit/limiter.h"
#include "sensor/transport.h"

namespace bc::db {
class DB;
}

namespace bc::sensor {

struct Timings {
  std::chrono::nanoseconds interval;
  std::chrono::nanoseconds timeout;
};

// Interval: the check's own when above zero, else the default. Time-out: the
// check's own when above zero, else half the interval capped at 30 s, and 5 s
// when that half is zero or less.
Timings EffectiveTimings(const CheckConfig& cfg, std::chrono::nanoseconds default_interval);

struct SchedulerOptions {
  int workers = 64;        // check runs at once
  int spare_workers = 64;  // extra threads that replace given-up runs
  std::chrono::nanoseconds abandon_grace = std::chrono::seconds(1);
  // The event loop; not owned. Null: an Asio loop of the scheduler's own.
  Loop* loop = nullptr;
  // Timestamps of the points; null: the current time in UTC.
  std::function<Time()> clock;
};

// Counters of runs since the scheduler was made.
struct SchedulerStats {
  uint64_t dispatched = 0;  // runs handed to the pool
  uint64_t finished = 0;    // runs that returned (delivered or refused)
  uint64_t abandoned = 0;   // runs given up after their time-out
  uint64_t skipped = 0;     // runs dropped because their check had ended
  uint64_t stuck = 0;       // given-up runs whose plugin has not returned yet
};

class Scheduler final : public configsync::Scheduler {
 public:
  // `db` (may be null, not owned) is the store of single-box delivery. A
  // default interval of zero or less becomes 60 s.
  Scheduler(db::DB* db, std::chrono::nanoseconds default_interval, SchedulerOptions opts = {});
  // Stops (waiting for the checks' tasks) when still running.
  ~Scheduler() override;
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Attachments; before Start only. None of them is owned.
  void SetPublisher(PointPublisher* p) { publisher_ = p; }
  void SetBuffer(PointBuffer* b) { buffer_ = b; }
  void SetSink(PointSink s) { sink_ = std::move(s); }
  void SetLimiter(ratelimit::Limiter* l) { limiter_ = l; }

  // Adds the check, or replaces the one with the same sensor id; while
  // running, the new check's first run comes at once.
  void Register(const CheckConfig& cfg) override;
  // Removes the check; unknown ids are ignored.
  void Unregister(const std::string& sensor_id) override;
  // Starts every registered check, spread over its interval; a second call
  // while running does nothing.
  void Start(const Context& ctx);
  // Ends every check task and waits until all have ended: runs under way
  // finish their delivery (or are given up after their time-out). The
  // checks stay registered.
  void Stop();

  std::chrono::nanoseconds default_interval() const { return default_interval_; }
  size_t size() const;
  SchedulerStats Stats() const;

 private:
  struct Task;
  struct Run;
  struct Handle {
    CheckConfig cfg;
    CancelFunc cancel;  // of the running task, if any
  };

  void startCheckLocked(Handle& h, std::chrono::nanoseconds delay);
  // Loop thread.
  void beginTask(const std::shared_ptr<Task>& t, std::chrono::nanoseconds delay);
  void onTick(const std::shared_ptr<Task>& t);
  void dispatch(const std::shared_ptr<Task>& t);
  // True when no run is in flight (a run found done is cleared); else asks
  // the worker to report the run's end.
  bool runFinished(const std::shared_ptr<Task>& t);
  void armGiveUp(const std::shared_ptr<Task>& t, const std::shared_ptr<Run>& r,
                 Loop::Clock::time_point when);
  void onGiveUp(const std::shared_ptr<Task>& t, const std::shared_ptr<Run>& r);
  void onRunDone(const std::shared_ptr<Task>& t, const std::shared_ptr<Run>& r);
  void onCancelled(const std::shared_ptr<Task>& t);
  void endTask(const std::shared_ptr<Task>& t);
  // Worker thread.
  void executeCheck(const std::shared_ptr<Task>& t, const std::shared_ptr<Run>& r);
  void deliver(const Task& t, const metrics::MetricPoint& p);
  void deliverToStore(const Context& ctx, const metrics::MetricPoint& p);

  db::DB* const db_;
  const std::chrono::nanoseconds default_interval_;
  const SchedulerOptions opts_;
  PointPublisher* publisher_ = nullptr;
  PointBuffer* buffer_ = nullptr;
  PointSink sink_;
  ratelimit::Limiter* limiter_ = nullptr;

  std::unique_ptr<Loop> own_loop_;
  Loop* loop_;
  WorkerPool pool_;

  // Tasks that have begun and not ended; the loop thread's own.
  std::set<std::shared_ptr<Task>> live_;

  mutable std::mutex mu_;  // checks_, running_, run_ctx_, run_cancel_, handles' cancel
  std::map<std::string, Handle> checks_;
  bool running_ = false;
  Context run_ctx_ = Context::Background();
  CancelFunc run_cancel_;

  std::mutex wait_mu_;
  std::condition_variable wait_cv_;
  size_t active_ = 0;  // started tasks that have not ended

  std::atomic<uint64_t> dispatched_{0}, finished_{0}, abandoned_{0}, skipped_{0};
};

}  // namespace bc::sensor
