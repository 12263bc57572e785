#include "sensor/scheduler.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include <fmt/format.h>

#include "base/guard.h"
#include "base/log.h"
#include "base/quote.h"
#include "db/db.h"
#include "db/sensor_status.h"
#include "sensor/metric_insert.h"
#include "sensor/registry.h"

namespace bc::sensor {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

namespace {

// "%.3f" as the logs print it, non-finite values included.
std::string Fixed3(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.3f}", v);
}

}  // namespace

Timings EffectiveTimings(const CheckConfig& cfg, nanoseconds default_interval) {
  Timings t;
  t.interval = cfg.interval > 0ns ? cfg.interval : default_interval;
  if (cfg.timeout > 0ns) {
    t.timeout = cfg.timeout;
  } else {
    t.timeout = std::min<nanoseconds>(t.interval / 2, 30s);
    if (t.timeout <= 0ns) t.timeout = 5s;
  }
  return t;
}

nanoseconds FirstRunDelay(const std::string& sensor_id, nanoseconds interval) {
  if (interval <= 0ns) return 0ns;
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : sensor_id) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  const nanoseconds step = FirstRunStep(interval);
  const auto slots = static_cast<uint64_t>(interval / step);
  return step * static_cast<int64_t>(h % slots);
}

nanoseconds FirstRunStep(nanoseconds interval) {
  return std::clamp<nanoseconds>(interval / 100, 1ns, 10ms);
}

nanoseconds LateAfter(nanoseconds interval) { return std::min<nanoseconds>(interval / 10, 1s); }

// One check's logical task. Everything but the constant fields is touched
// on the loop thread only.
struct Scheduler::Task {
  CheckConfig cfg;
  Timings timings{};
  Context ctx = Context::Background();
  CancelHook hook;                        // ends the task when ctx ends
  std::unique_ptr<LoopTimer> tick;        // the next tick
  std::unique_ptr<LoopTimer> give_up;     // gives up the run in flight
  Loop::Clock::time_point next_tick{};
  std::shared_ptr<Run> run;               // the run in flight, if any
  Plugin* plugin = nullptr;               // once found (plugins are never removed)
  bool tick_pending = false;              // a tick fell during the run
  Loop::Clock::time_point pending_due{};  // when that tick fell
  // The run in flight had not begun when its next tick fell: no tick is
  // armed until it ends (ticks cost nothing while the agent is behind).
  bool tick_parked = false;
  bool ended = false;
};

// One run of a check. Under `mu`, `state` decides between the worker that
// finishes the check and the loop that gives it up, and `loop_waits` says
// whether the loop wants to hear of the run's end at once (a tick is
// pending or the task is ending); otherwise the loop finds the run done at
// its next look, and the common run costs it no wake-up.
struct Scheduler::Run {
  enum State { kQueued, kChecking, kDelivering, kDone, kAbandoned };
  std::mutex mu;
  State state = kQueued;
  bool loop_waits = false;
  Loop::Clock::time_point due{};    // loop time from which the run could begin
  Loop::Clock::time_point began{};  // loop time at which the run began
  WorkerPool::Ticket ticket;        // loop thread; none for a run on a fiber
};

Scheduler::Scheduler(db::DB* db, nanoseconds default_interval, SchedulerOptions opts)
    : db_(db),
      default_interval_(default_interval > 0ns ? default_interval : 60s),
      opts_(std::move(opts)),
      own_fibers_(opts_.fibers ? nullptr : std::make_unique<net::FiberLoop>()),
      fibers_(opts_.fibers ? opts_.fibers : own_fibers_.get()),
      loop_(opts_.loop ? opts_.loop : fibers_),
      pool_(opts_.workers, opts_.spare_workers, "scheduler"),
      backlog_report_(
          loop_, [] { return nanoseconds(1min); }, [this](const Context&) { ReportBacklog(); }) {}

Scheduler::~Scheduler() { Stop(); }

size_t Scheduler::size() const {
  std::lock_guard lk(mu_);
  return checks_.size();
}

SchedulerStats Scheduler::Stats() const {
  SchedulerStats st;
  st.dispatched = dispatched_.load();
  st.finished = finished_.load();
  st.abandoned = abandoned_.load();
  st.skipped = skipped_.load();
  st.stuck = static_cast<uint64_t>(pool_.stats().abandoned);
  st.late = late_.load();
  st.missed_ticks = missed_ticks_.load();
  st.waiting = waiting_.load();
  return st;
}

void Scheduler::Register(const CheckConfig& cfg) {
  std::lock_guard lk(mu_);
  auto it = checks_.find(cfg.sensor_id);
  if (it != checks_.end() && it->second.cancel) it->second.cancel();
  Handle& h = checks_[cfg.sensor_id];
  h.cfg = cfg;
  h.cancel = nullptr;
  if (running_) StartCheckLocked(h);
}

void Scheduler::Unregister(const std::string& sensor_id) {
  std::lock_guard lk(mu_);
  auto it = checks_.find(sensor_id);
  if (it == checks_.end()) return;
  if (it->second.cancel) it->second.cancel();
  checks_.erase(it);
}

void Scheduler::Start(const Context& ctx) {
  std::lock_guard lk(mu_);
  if (running_) return;
  running_ = true;
  auto [run_ctx, cancel] = WithCancel(ctx);
  run_ctx_ = run_ctx;
  run_cancel_ = cancel;
  for (auto& [id, h] : checks_) StartCheckLocked(h);
  backlog_report_.Start(run_ctx);
}

void Scheduler::Stop() {
  CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    cancel = std::move(run_cancel_);
    run_cancel_ = nullptr;
    running_ = false;
    for (auto& [id, h] : checks_) h.cancel = nullptr;
  }
  if (cancel) cancel();
  backlog_report_.Stop();
  // Every task context is a child of the run context, so runs still queued
  // only need to notice that; run them here rather than wait for a worker.
  std::unique_lock lk(wait_mu_);
  while (active_ > 0) {
    lk.unlock();
    pool_.RunQueuedHere();
    lk.lock();
    wait_cv_.wait_for(lk, 20ms, [&] { return active_ == 0; });
  }
}

void Scheduler::StartCheckLocked(Handle& h) {
  auto t = std::make_shared<Task>();
  t->cfg = h.cfg;
  t->timings = EffectiveTimings(h.cfg, default_interval_);
  const nanoseconds delay =
      opts_.first_run_delay ? opts_.first_run_delay(h.cfg.sensor_id, t->timings.interval)
                            : FirstRunDelay(h.cfg.sensor_id, t->timings.interval);
  auto [ctx, cancel] = WithCancel(run_ctx_);
  t->ctx = ctx;
  h.cancel = cancel;
  {
    std::lock_guard lk(wait_mu_);
    ++active_;
  }
  loop_->Post([this, t, delay] { BeginTask(t, delay); });
}

void Scheduler::BeginTask(const std::shared_ptr<Task>& t, nanoseconds delay) {
  if (t->ctx.Done()) {
    EndTask(t);
    return;
  }
  live_.insert(t);
  t->tick = loop_->NewTimer();
  t->give_up = loop_->NewTimer();
  std::weak_ptr<Task> weak = t;
  t->hook = t->ctx.OnCancel([this, weak] {
    loop_->Post([this, weak] {
      auto t = weak.lock();
      if (t && !t->ended) OnCancelled(t);
    });
  });
  t->next_tick = loop_->Now() + delay;
  if (delay <= 0ns) {
    OnTick(t);
    return;
  }
  t->tick->Arm(t->next_tick, [this, weak] {
    if (auto t = weak.lock()) OnTick(t);
  });
}

void Scheduler::OnTick(const std::shared_ptr<Task>& t) {
  if (t->ended) return;
  if (t->ctx.Done()) {
    OnCancelled(t);
    return;
  }
  // The tick grid stays where the start delay put it; ticks missed while
  // the loop was busy collapse into the next one.
  const auto now = loop_->Now();
  const auto interval = t->timings.interval;
  const auto due = std::min(t->next_tick, now);
  t->next_tick += interval;
  if (t->next_tick <= now) t->next_tick += ((now - t->next_tick) / interval + 1) * interval;
  bool waiting = false;
  if (!RunFinished(t, &waiting)) {
    if (waiting) {
      // The run of an earlier tick has not even begun: it serves this one,
      // and the ticks stop until it ends (it tells the loop then).
      ++missed_ticks_;
      ++minute_missed_;
      t->tick_parked = true;
      return;
    }
    if (!t->tick_pending) {
      t->tick_pending = true;
      t->pending_due = due;
    }
    ArmTick(t);
    return;
  }
  ArmTick(t);
  Dispatch(t, due);
}

void Scheduler::ArmTick(const std::shared_ptr<Task>& t) {
  std::weak_ptr<Task> weak = t;
  t->tick->Arm(t->next_tick, [this, weak] {
    if (auto t = weak.lock()) OnTick(t);
  });
}

void Scheduler::UnparkTick(const std::shared_ptr<Task>& t, Loop::Clock::time_point began) {
  t->tick_parked = false;
  const auto now = loop_->Now();
  const auto interval = t->timings.interval;
  if (t->next_tick <= now) {
    // The ticks that fell meanwhile: those before the run began were
    // served by it; one after that is run at once, as a pending tick.
    const int64_t passed = (now - t->next_tick) / interval + 1;
    int64_t before = 0;
    if (began > t->next_tick) {
      before = std::min<int64_t>(passed, (began - t->next_tick + interval - 1ns) / interval);
    }
    missed_ticks_ += static_cast<uint64_t>(before);
    minute_missed_ += static_cast<uint64_t>(before);
    t->next_tick += passed * interval;
    if (passed > before) {
      t->tick_pending = true;
      t->pending_due = now;
    }
  }
  ArmTick(t);
}

bool Scheduler::RunFinished(const std::shared_ptr<Task>& t, bool* waiting) {
  if (!t->run) return true;
  {
    std::lock_guard lk(t->run->mu);
    if (t->run->state != Run::kDone) {
      t->run->loop_waits = true;
      if (waiting) *waiting = t->run->state == Run::kQueued;
      return false;
    }
  }
  t->run.reset();
  t->give_up->Cancel();
  return true;
}

void Scheduler::Dispatch(const std::shared_ptr<Task>& t, Loop::Clock::time_point due) {
  auto r = std::make_shared<Run>();
  r->due = due;
  t->run = r;
  t->tick_pending = false;  // this run serves any tick that was waiting
  ++dispatched_;
  ++waiting_;
  if (t->plugin == nullptr) t->plugin = Get(t->cfg.plugin);
  Plugin* plugin = t->plugin;
  if (plugin != nullptr && plugin->RunsOnFibers()) {
    // Its give-up timer is armed once it begins (ExecuteCheck).
    fibers_->Admit([this, t, r] { ExecuteCheck(t, r, true); });
    return;
  }
  r->ticket = pool_.Submit([this, t, r] { ExecuteCheck(t, r, false); });
  // The run cannot start before now, so its time-out cannot end earlier
  // than this; armed here, the common run costs the loop no second wake-up.
  ArmGiveUp(t, r, loop_->Now() + t->timings.timeout + opts_.abandon_grace);
}

void Scheduler::ArmGiveUp(const std::shared_ptr<Task>& t, const std::shared_ptr<Run>& r,
                          Loop::Clock::time_point when) {
  std::weak_ptr<Task> wt = t;
  std::weak_ptr<Run> wr = r;
  t->give_up->Arm(when, [this, wt, wr] {
    auto t = wt.lock();
    auto r = wr.lock();
    if (t && r) OnGiveUp(t, r);
  });
}

void Scheduler::OnGiveUp(const std::shared_ptr<Task>& t, const std::shared_ptr<Run>& r) {
  if (t->ended || t->run != r) return;
  const auto now = loop_->Now();
  const auto allowed = t->timings.timeout + opts_.abandon_grace;
  {
    std::unique_lock lk(r->mu);
    if (r->state == Run::kDelivering || r->state == Run::kAbandoned) return;
    if (r->state == Run::kDone) {
      // Done a while ago and not looked at since.
      lk.unlock();
      OnRunDone(t, r);
      return;
    }
    // Still waiting for a worker, or started later than the timer assumed:
    // its time-out counts from the start of Check.
    if (r->state == Run::kQueued || now < r->began + allowed) {
      const auto when = r->state == Run::kQueued ? now + allowed : r->began + allowed;
      ArmGiveUp(t, r, when);
      return;
    }
    r->state = Run::kAbandoned;
  }
  pool_.Abandon(r->ticket);
  ++abandoned_;
  if (t->ctx.Done()) {
    // The check is ending (removed, replaced or stopped): nobody waits for
    // its result.
    Logf("[scheduler] sensor={} plugin={} target={} gave up after {} while ending",
         t->cfg.sensor_id, t->cfg.plugin, MaskURL(t->cfg.target), FormatDuration(allowed));
    OnRunDone(t, r);
    return;
  }
  // The hang is a result too: the sensor's status and the alerts must see
  // it. Its delivery takes the place of the given-up run.
  auto delivery = std::make_shared<Run>();
  delivery->state = Run::kDelivering;
  delivery->began = r->began;
  delivery->loop_waits = true;  // a parked tick waits for its end
  t->run = delivery;
  t->give_up->Cancel();
  models::MetricPoint p;
  bool made = RunGuarded("[scheduler] give-up", [&] {
    p = MakePoint(t->cfg, Fail(Errorf("check gave up after {}", FormatDuration(allowed))));
  });
  if (!made) {
    FinishRun(t, delivery, finished_);
    OnRunDone(t, delivery);
    return;
  }
  DeliverAndFinish(t, delivery, std::move(p), true);
}

void Scheduler::OnRunDone(const std::shared_ptr<Task>& t, const std::shared_ptr<Run>& r) {
  if (t->run != r) return;
  t->run.reset();
  t->give_up->Cancel();
  if (t->ctx.Done()) {
    EndTask(t);
    return;
  }
  if (t->tick_parked) UnparkTick(t, r->began);
  if (t->tick_pending) {
    t->tick_pending = false;
    // Due when the tick fell, or, if the run outlasted it, now.
    Dispatch(t, std::max(t->pending_due, loop_->Now()));
  }
}

void Scheduler::OnCancelled(const std::shared_ptr<Task>& t) {
  // A run in flight ends the task when it is done.
  if (RunFinished(t)) EndTask(t);
}

void Scheduler::EndTask(const std::shared_ptr<Task>& t) {
  if (t->ended) return;
  t->ended = true;
  t->tick.reset();
  t->give_up.reset();
  t->hook.Reset();
  live_.erase(t);
  // Notify under the lock: once Stop sees the count at zero, the scheduler
  // may be destroyed, and this thread must no longer touch it. Only the
  // last one wakes Stop: a stop of many checks is not a wake-up per check.
  std::lock_guard lk(wait_mu_);
  if (--active_ == 0) wait_cv_.notify_all();
}

void Scheduler::FinishRun(const std::shared_ptr<Task>& t, const std::shared_ptr<Run>& r,
                          std::atomic<uint64_t>& counter) {
  // Marks the run done, tells the loop when it waits for that, then counts
  // the run: whoever sees the count knows the loop can see the run's end.
  bool tell;
  {
    std::lock_guard lk(r->mu);
    r->state = Run::kDone;
    tell = r->loop_waits;
  }
  if (tell) loop_->Post([this, t, r] { OnRunDone(t, r); });
  ++counter;
}

void Scheduler::ExecuteCheck(const std::shared_ptr<Task>& t, const std::shared_ptr<Run>& r,
                             bool on_fiber) {
  bool handed_off = false;  // the run was finished, delivered or given up
  bool ok = RunGuarded("[scheduler] check run", [&] {
    const CheckConfig& cfg = t->cfg;
    --waiting_;
    if (t->ctx.Done()) {
      handed_off = true;
      FinishRun(t, r, skipped_);
      return;
    }
    {
      std::lock_guard lk(r->mu);
      r->began = loop_->Now();
    }
    NoteBegin(*t, *r);
    if (limiter_ && !limiter_->Allow(cfg.target)) {
      Logf("[scheduler] rate limited sensor={} plugin={} target={} — skipping check",
           cfg.sensor_id, cfg.plugin, MaskURL(cfg.target));
      handed_off = true;
      FinishRun(t, r, finished_);
      return;
    }
    Plugin* plugin = t->plugin;
    if (!plugin) {
      Logf("[scheduler] unknown plugin {} for sensor {}", Quote(cfg.plugin), cfg.sensor_id);
      handed_off = true;
      FinishRun(t, r, finished_);
      return;
    }

    {
      std::lock_guard lk(r->mu);
      r->state = Run::kChecking;
    }
    if (on_fiber) {
      // Posted behind this fiber: most runs (a connect on a nearby network)
      // are done by the time it runs and never put a give-up timer in the
      // heap; one that still waits gets its timer then.
      loop_->Post([this, t, r] {
        if (t->ended || t->run != r) return;
        {
          std::lock_guard lk(r->mu);
          if (r->state != Run::kDone) {
            ArmGiveUp(t, r, r->began + t->timings.timeout + opts_.abandon_grace);
            return;
          }
        }
        OnRunDone(t, r);
      });
    }
    StatusOr<Result> res = Result{};
    {
      auto [check_ctx, release] = WithTimeout(t->ctx, t->timings.timeout);
      try {
        res = plugin->Check(check_ctx, cfg.target, cfg.params);
      } catch (const std::exception& e) {
        res = Fail(Errorf("plugin {} failed: {}", cfg.plugin, e.what()));
      } catch (...) {
        res = Fail(Errorf("plugin {} failed", cfg.plugin));
      }
      release();
    }
    {
      std::lock_guard lk(r->mu);
      // Given up by the loop: nobody waits for this result any more, and
      // the scheduler may already be gone; touch nothing of it.
      if (r->state == Run::kAbandoned) {
        handed_off = true;
        return;
      }
      r->state = Run::kDelivering;
    }
    models::MetricPoint p = MakePoint(cfg, std::move(res));
    handed_off = true;
    DeliverAndFinish(t, r, std::move(p), on_fiber);
  });
  if (!ok && !handed_off) FinishRun(t, r, finished_);
}

void Scheduler::NoteBegin(const Task& t, const Run& r) {
  const nanoseconds late = r.began - r.due;
  if (late <= LateAfter(t.timings.interval)) return;
  ++late_;
  ++minute_late_;
  int64_t most = minute_most_late_ns_.load(std::memory_order_relaxed);
  while (late.count() > most &&
         !minute_most_late_ns_.compare_exchange_weak(most, late.count(), std::memory_order_relaxed)) {
  }
}

void Scheduler::ReportBacklog() {
  const uint64_t late = minute_late_.exchange(0);
  const uint64_t missed = minute_missed_.exchange(0);
  const auto most = std::chrono::duration_cast<std::chrono::milliseconds>(
      nanoseconds(minute_most_late_ns_.exchange(0)));
  if (late == 0 && missed == 0) return;  // a run or two waiting a moment is no backlog
  const uint64_t waiting = waiting_.load();
  Logf("[scheduler] backlog: {} runs waiting to begin; in the last minute {} runs began late "
       "(at most {} after they were due) and {} ticks were missed while their run waited",
       waiting, late, FormatDuration(most), missed);
}

models::MetricPoint Scheduler::MakePoint(const CheckConfig& cfg, StatusOr<Result> res) {
  const std::string masked = MaskURL(cfg.target);
  Result result;
  if (!res) {
    Logf("[scheduler] sensor={} plugin={} target={} error: {}", cfg.sensor_id, cfg.plugin, masked,
         res.error().Message());
    result.status = "unknown";
    result.message = "check error: " + res.error().Message();
  } else {
    result = std::move(*res);
  }
  if (limiter_) {
    if (result.status == "ok") {
      limiter_->RecordSuccess(cfg.target);
    } else {
      limiter_->RecordFailure(cfg.target);
    }
  }
  Logf("[scheduler] sensor={} plugin={} target={} status={} value={}{} message={}", cfg.sensor_id,
       cfg.plugin, masked, result.status, Fixed3(result.value), result.unit,
       Quote(result.message));

  models::MetricPoint p;
  p.sensor_id = cfg.sensor_id;
  p.plugin = cfg.plugin;
  p.target = cfg.target;
  p.value = result.value;
  p.unit = std::move(result.unit);
  p.status = std::move(result.status);
  p.message = std::move(result.message);
  p.channels = std::move(result.channels);
  p.timestamp = opts_.clock ? opts_.clock() : Time::Now().UTC();
  return p;
}

bool Scheduler::DeliveryBlocks() const {
  if (publisher_) return !publisher_->OnlyQueues();
  return static_cast<bool>(sink_) || db_ != nullptr;
}

void Scheduler::DeliverAndFinish(const std::shared_ptr<Task>& t, const std::shared_ptr<Run>& r,
                                 models::MetricPoint p, bool must_not_block) {
  if (must_not_block && DeliveryBlocks()) {
    pool_.Submit([this, t, r, p = std::move(p)] {
      RunGuarded("[scheduler] delivery", [&] { Deliver(*t, p); });
      FinishRun(t, r, finished_);
    });
    return;
  }
  RunGuarded("[scheduler] delivery", [&] { Deliver(*t, p); });
  FinishRun(t, r, finished_);
}

void Scheduler::Deliver(const Task& t, const models::MetricPoint& p) {
  const PointList points{p};
  auto keep = [&] {
    if (!buffer_) return;
    if (auto st = buffer_->Write(points); !st) {
      Logf("[scheduler] buffer write failed sensor={}: {}", p.sensor_id, st.error().Message());
    }
  };
  if (publisher_) {
    if (auto st = publisher_->PublishBatch(t.ctx, points); !st) {
      Logf("[scheduler] publish failed sensor={}: {}", p.sensor_id, st.error().Message());
      keep();
    }
  } else if (sink_) {
    if (auto st = sink_(t.ctx, points); !st) {
      Logf("[scheduler] http sink failed sensor={}: {}", p.sensor_id, st.error().Message());
      keep();
    }
  } else if (db_) {
    // The task's context, not the run's: a result is written even when the
    // check used up its time-out.
    DeliverToStore(t.ctx, p);
  }
}

void Scheduler::DeliverToStore(const Context& ctx, const models::MetricPoint& p) {
  if (!(p.status == "unknown" && p.value == 0)) {
    if (auto st = MetricInsert(ctx, *db_, p.sensor_id, "value", p.unit, p.value); !st) {
      Logf("[scheduler] MetricInsert sensor={}: {}", p.sensor_id, st.error().Message());
    }
    for (const auto& [name, value] : p.channels) {
      if (name.empty() || name == "value") continue;
      if (auto st = MetricInsert(ctx, *db_, p.sensor_id, name, "", value); !st) {
        Logf("[scheduler] MetricInsert channel={} sensor={}: {}", name, p.sensor_id,
             st.error().Message());
      }
    }
  }
  if (!p.status.empty()) {
    if (auto st = db::SensorStatusUpdateByID(*db_, ctx, p.sensor_id, p.status, p.message); !st) {
      Logf("[scheduler] SensorStatusUpdateByID sensor={}: {}", p.sensor_id,
           st.error().Message());
    }
  }
}

}  // namespace bc::sensor
