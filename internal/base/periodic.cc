#include "base/periodic.h"

namespace bc {

using namespace std::chrono;

// One start of the task. Loop-thread members are touched only there; `done`
// is set (under mu) by the loop once the task has halted.
struct PeriodicTask::State {
  Context ctx = Context::Background();
  CancelFunc cancel;
  nanoseconds period{0};
  // Loop thread only.
  std::unique_ptr<LoopTimer> timer;
  Loop::Clock::time_point next_tick{};
  // Guarded by mu.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

PeriodicTask::PeriodicTask(Loop* loop, std::function<nanoseconds()> period,
                           std::function<void(const Context&)> run)
    : own_loop_(loop ? nullptr : std::make_unique<AsioLoop>()),
      loop_(loop ? loop : own_loop_.get()),
      period_fn_(std::move(period)),
      run_(std::move(run)) {}

PeriodicTask::~PeriodicTask() { Stop(); }

void PeriodicTask::Start(const Context& ctx) {
  std::lock_guard lk(mu_);
  if (state_) return;
  auto st = std::make_shared<State>();
  auto [c, cancel] = WithCancel(ctx);
  st->ctx = c;
  st->cancel = cancel;
  st->period = period_fn_ ? period_fn_() : nanoseconds::zero();
  if (st->period <= nanoseconds::zero()) st->period = seconds(1);
  state_ = st;
  loop_->Post([this, st] {
    st->timer = loop_->NewTimer();
    st->next_tick = loop_->Now() + st->period;
    RunOnce(st);
  });
}

void PeriodicTask::RunOnce(const std::shared_ptr<State>& st) {
  if (!st->ctx.Done()) run_(st->ctx);
  if (st->ctx.Done()) return;  // Stop's halt, posted behind this run, ends the task
  Arm(st);
}

void PeriodicTask::Arm(const std::shared_ptr<State>& st) {
  const auto now = loop_->Now();
  auto when = st->next_tick;
  if (when <= now) {
    // A tick fell during the run: run once more at once, and keep the grid
    // from there on.
    when = now;
    const auto behind = now - st->next_tick;
    st->next_tick += (behind / st->period + 1) * st->period;
  } else {
    st->next_tick += st->period;
  }
  st->timer->Arm(when, [this, st] { RunOnce(st); });
}

void PeriodicTask::Stop() {
  std::shared_ptr<State> st;
  {
    std::lock_guard lk(mu_);
    st = std::move(state_);
  }
  if (!st) return;
  st->cancel();
  // Runs after any run in progress (the loop runs one thing at a time).
  loop_->Post([st] {
    st->timer.reset();
    std::lock_guard lk(st->mu);
    st->done = true;
    st->cv.notify_all();
  });
  std::unique_lock lk(st->mu);
  st->cv.wait(lk, [&] { return st->done; });
}

}  // namespace bc
