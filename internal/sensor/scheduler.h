// Scheduler: runs every registered check on its interval and delivers each
// result as a MetricPoint.
//
// Design, for thousands of checks on a few threads:
// - Each check is one logical task: a timer on the scheduler's event loop
//   (one thread), armed for its first run and then for each tick of its
//   interval. No thread belongs to a check.
// - First runs are spread: a check's first run comes a stable offset after
//   its start (Start, or Register while running), the offset being a hash
//   of its sensor id over its interval, in steps of 10 ms (FirstRunDelay),
//   so that checks of one step share a wake-up of the loop. Checks loaded
//   together thus reach their targets and the pool evenly, and a sensor
//   keeps its place in the interval from one start of the agent to the next.
// - A tick runs the check where its plugin can wait best. The network
//   plugins (Plugin::RunsOnFibers) run on fibers of the network loop
//   (net::FiberLoop), where a check waiting on a host that never answers holds
//   no thread: however many hang, the others run on time; and one busy
//   without waiting (decoding a body that expands a thousandfold) gives the
//   loop's thread back every few milliseconds and ends at its time-out.
//   Every other plugin runs on a bounded worker pool (SchedulerOptions::workers
//   threads). A delivery that may block (store, HTTP sink, a publisher that
//   does not only queue) leaves the fibers for the pool. Runs of one check
//   never overlap: a tick that falls during a run is kept as one pending
//   tick and runs as soon as the run returns; further ticks collapse into it.
// - The agent starts no more runs at once than it can serve: a run waits
//   for a worker of the pool, or for admission to the fibers (net::FiberLoop::
//   Admit, which starts new runs only with the time the runs under way
//   leave). Offered more than it can carry, the agent runs its checks late,
//   each in its turn, rather than failing them: a run that begins later than
//   LateAfter(interval) after it was due counts as late, a tick that falls
//   while its check's run still waits to begin is missed (that run serves
//   it, and the check's ticks pause until it ends), and once a minute a line "[scheduler] backlog: ..." tells how many
//   runs wait and how late they began (SchedulerStats has the same figures).
// - Each run gets a context with the check's time-out, from the moment its
//   Check begins: the time it waited to begin is never counted against the
//   target. A plugin that ignores it is given up once the time-out plus a
//   grace (1 s by default) has passed since it began: an error result "check gave up after <time-out + grace>" is
//   delivered in its place (so the sensor's status shows the hang), the
//   late result is discarded, the check is free to run at its next tick,
//   and a pool thread stuck in it stops counting against the pool (at most
//   SchedulerOptions::spare_workers replacements, 64 by default). So an
//   overrunning check stalls neither the other checks nor Stop for longer
//   than its own time-out plus the grace.
// - No exception leaves a run, a timer or a delivery: each is logged as one
//   line and the check goes on at its next tick.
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
#include "base/periodic.h"
#include "base/timefmt.h"
#include "base/worker_pool.h"
#include "net/fiber_loop.h"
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

// The delay of a check's first run after its start: a whole number of
// FirstRunStep, picked by the 64-bit FNV-1a hash of the sensor id modulo the
// number of steps in the interval; so stable for a sensor and spread evenly
// over the interval for many. Checks whose runs fall on the same step start
// in one wake-up of the loop rather than in one each.
std::chrono::nanoseconds FirstRunDelay(const std::string& sensor_id,
                                       std::chrono::nanoseconds interval);
// The grain of first-run offsets: a hundredth of the interval, at most
// 10 ms and at least 1 ns.
std::chrono::nanoseconds FirstRunStep(std::chrono::nanoseconds interval);

// How much later than it was due a run may begin and still be on time: a
// tenth of the check's interval, at most one second.
std::chrono::nanoseconds LateAfter(std::chrono::nanoseconds interval);

struct SchedulerOptions {
  int workers = 64;        // check runs at once
  int spare_workers = 64;  // extra threads that replace given-up runs
  std::chrono::nanoseconds abandon_grace = std::chrono::seconds(1);
  // The event loop of the ticks; not owned. Null: the fiber loop below.
  Loop* loop = nullptr;
  // The loop whose fibers run the network checks; not owned. Null: a
  // fiber loop of the scheduler's own.
  net::FiberLoop* fibers = nullptr;
  // Timestamps of the points; null: the current time in UTC.
  std::function<Time()> clock;
  // The delay of a check's first run; null: FirstRunDelay.
  std::function<std::chrono::nanoseconds(const std::string& sensor_id,
                                         std::chrono::nanoseconds interval)>
      first_run_delay;
};

// Counters of runs since the scheduler was made.
struct SchedulerStats {
  uint64_t dispatched = 0;  // runs handed to the pool or the fibers
  uint64_t finished = 0;    // runs that returned (delivered or refused)
  uint64_t abandoned = 0;   // runs given up after their time-out
  uint64_t skipped = 0;     // runs dropped because their check had ended
  uint64_t stuck = 0;       // given-up runs whose plugin has not returned yet
  // The backlog: runs that began more than LateAfter after they were due,
  // ticks that fell while their check's run still waited to begin, and the
  // runs waiting to begin now (for a worker or for admission to the fibers).
  uint64_t late = 0;
  uint64_t missed_ticks = 0;
  uint64_t waiting = 0;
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
  // running, the new check's first run comes after its FirstRunDelay.
  void Register(const CheckConfig& cfg) override;
  // Removes the check; unknown ids are ignored.
  void Unregister(const std::string& sensor_id) override;
  // Starts every registered check, each first run after its
  // FirstRunDelay; a second call while running does nothing.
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

  // Starts the check's task, its first run after its FirstRunDelay.
  void StartCheckLocked(Handle& h);
  // Loop thread.
  void BeginTask(const std::shared_ptr<Task>& t, std::chrono::nanoseconds delay);
  void OnTick(const std::shared_ptr<Task>& t);
  void ArmTick(const std::shared_ptr<Task>& t);
  // Arms the ticks again once the run that `began` (loop time) has ended.
  void UnparkTick(const std::shared_ptr<Task>& t, Loop::Clock::time_point began);
  // Hands a run, due at `due` (loop time), to the pool or the fibers.
  void Dispatch(const std::shared_ptr<Task>& t, Loop::Clock::time_point due);
  // True when no run is in flight (a run found done is cleared); else asks
  // the worker to report the run's end, and tells whether the run still
  // waits to begin.
  bool RunFinished(const std::shared_ptr<Task>& t, bool* waiting = nullptr);
  void ArmGiveUp(const std::shared_ptr<Task>& t, const std::shared_ptr<Run>& r,
                 Loop::Clock::time_point when);
  void OnGiveUp(const std::shared_ptr<Task>& t, const std::shared_ptr<Run>& r);
  void OnRunDone(const std::shared_ptr<Task>& t, const std::shared_ptr<Run>& r);
  void OnCancelled(const std::shared_ptr<Task>& t);
  void EndTask(const std::shared_ptr<Task>& t);
  // The minute's backlog line, when a run began late or a tick was missed.
  void ReportBacklog();
  // Worker thread or fiber.
  // Counts the run's begin: off the waiting runs, and late when it is.
  void NoteBegin(const Task& t, const Run& r);
  void ExecuteCheck(const std::shared_ptr<Task>& t, const std::shared_ptr<Run>& r, bool on_fiber);
  // Marks the run done and counts it; tells the loop when it waits.
  void FinishRun(const std::shared_ptr<Task>& t, const std::shared_ptr<Run>& r,
                 std::atomic<uint64_t>& counter);
  // Delivers on the calling thread, or on the pool when that may block a
  // fiber; then finishes the run.
  void DeliverAndFinish(const std::shared_ptr<Task>& t, const std::shared_ptr<Run>& r,
                        models::MetricPoint p, bool on_fiber);
  // The point of a run's outcome (an error becomes an "unknown" result),
  // reported to the limiter and logged.
  models::MetricPoint MakePoint(const CheckConfig& cfg, StatusOr<Result> res);
  void Deliver(const Task& t, const models::MetricPoint& p);
  void DeliverToStore(const Context& ctx, const models::MetricPoint& p);
  // True when delivering may wait (store, sink, a publisher that does not
  // only queue).
  bool DeliveryBlocks() const;

  db::DB* const db_;
  const std::chrono::nanoseconds default_interval_;
  const SchedulerOptions opts_;
  PointPublisher* publisher_ = nullptr;
  PointBuffer* buffer_ = nullptr;
  PointSink sink_;
  ratelimit::Limiter* limiter_ = nullptr;

  std::unique_ptr<net::FiberLoop> own_fibers_;
  net::FiberLoop* fibers_;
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
  std::atomic<uint64_t> late_{0}, missed_ticks_{0}, waiting_{0};
  // Since the last backlog line.
  std::atomic<uint64_t> minute_late_{0}, minute_missed_{0};
  std::atomic<int64_t> minute_most_late_ns_{0};
  PeriodicTask backlog_report_;
};

}  // namespace bc::sensor
