#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/guard.h"

namespace bc {

const Error& ErrCanceled() {
  static const Error& e = *new Error(Error::New("context canceled"));
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error& e = *new Error(Error::New("context deadline exceeded"));
  return e;
}

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  // Callback currently running (by id) and the thread running it, so that a
  // hook reset waits for a running callback unless it is that thread itself.
  uint64_t running_id = 0;
  std::thread::id running_thread;
  std::condition_variable callback_done;
  std::vector<std::weak_ptr<State>> children;
  bool never_ends = false;  // Background
  bool callbacks_done = false;  // ended and every callback has run
  // Its entry in the deadline timer; guarded by the timer's lock.
  std::multimap<Clock::time_point, std::weak_ptr<State>>::iterator timer_entry;
  bool timer_armed = false;

  void End(const Error& reason);
};

namespace {

// One thread for the process that ends contexts whose deadline passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the process
    return *t;
  }

  // The thread is woken only when the new deadline comes before the time
  // it wakes by itself. Most contexts end long before their deadline, so
  // the thread sleeps through many of them being added and removed.
  void Add(Context::Clock::time_point when, const std::shared_ptr<Context::State>& s) {
    bool wake;
    {
      std::lock_guard lk(mu_);
      s->timer_entry = entries_.emplace(when, s);
      s->timer_armed = true;
      wake = when < wakes_at_;
      if (!started_) {
        started_ = true;
        std::thread([this] { Run(); }).detach();
      }
    }
    if (wake) cv_.notify_one();
  }

  // A context that ended before its deadline leaves the timer, so that the
  // thread never wakes for it.
  void Remove(Context::State& s) {
    std::lock_guard lk(mu_);
    if (!s.timer_armed) return;
    entries_.erase(s.timer_entry);
    s.timer_armed = false;
  }

 private:
  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (entries_.empty()) {
        wakes_at_ = Context::Clock::time_point::max();
        cv_.wait(lk);
        wakes_at_ = Context::Clock::time_point::min();
        continue;
      }
      auto it = entries_.begin();
      if (it->first > Context::Clock::now()) {
        // A context that ends meanwhile leaves its entry; the wake-up then
        // finds the next one, or none.
        wakes_at_ = it->first;
        cv_.wait_until(lk, it->first);
        wakes_at_ = Context::Clock::time_point::min();
        continue;
      }
      auto weak = std::move(it->second);
      entries_.erase(it);
      auto strong = weak.lock();
      if (strong) strong->timer_armed = false;
      strong.reset();
      lk.unlock();
      if (auto s = weak.lock()) s->End(ErrDeadlineExceeded());
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> entries_;
  bool started_ = false;
  // When the thread wakes by itself: the end of its wait, or the earliest
  // time (no notification needed) while it is not waiting.
  Context::Clock::time_point wakes_at_ = Context::Clock::time_point::min();
};

}  // namespace

void Context::State::End(const Error& reason) {
  std::vector<std::weak_ptr<State>> kids;
  {
    std::lock_guard lk(mu);
    if (err || never_ends) return;
    err = reason;
    kids = std::move(children);
    children.clear();
  }
  DeadlineTimer::Get().Remove(*this);
  cv.notify_all();  // sleepers wake at once
  // One callback at a time, each taken out of the map under the lock together
  // with marking it running: a hook reset then either removes a callback that
  // has not started or waits until it has finished, never missing one that
  // is about to start.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu);
      if (callbacks.empty()) break;
      auto it = callbacks.begin();
      running_id = it->first;
      running_thread = std::this_thread::get_id();
      fn = std::move(it->second);
      callbacks.erase(it);
    }
    RunGuarded("context callback", fn);
    {
      std::lock_guard lk(mu);
      running_id = 0;
    }
    callback_done.notify_all();
  }
  {
    std::lock_guard lk(mu);
    callbacks_done = true;
  }
  cv.notify_all();  // Wait() returns once the callbacks have run
  for (auto& w : kids) {
    if (auto k = w.lock()) k->End(reason);
  }
}

Context Context::Background() {
  static const std::shared_ptr<State> bg = [] {
    auto s = std::make_shared<State>();
    s->never_ends = true;
    return s;
  }();
  return Context(bg);
}

bool Context::Done() const {
  std::lock_guard lk(state_->mu);
  return state_->err.has_value();
}

std::optional<Error> Context::Err() const {
  std::lock_guard lk(state_->mu);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lk(state_->mu);
  return state_->deadline;
}

std::optional<Context::Clock::duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  if (left < Clock::duration::zero()) left = Clock::duration::zero();
  return left;
}

bool Context::SleepFor(Clock::duration d) const {
  std::unique_lock lk(state_->mu);
  auto until = Clock::now() + d;
  return !state_->cv.wait_until(lk, until, [&] { return state_->err.has_value(); });
}

void Context::Wait() const {
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->callbacks_done; });
}

CancelHook Context::OnCancel(std::function<void()> fn) const {
  {
    std::lock_guard lk(state_->mu);
    if (!state_->err) {
      if (state_->never_ends) return CancelHook();
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return CancelHook(state_, id);
    }
  }
  fn();
  return CancelHook();
}

CancelHook& CancelHook::operator=(CancelHook&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::exchange(o.state_, nullptr);
    id_ = o.id_;
  }
  return *this;
}

void CancelHook::Reset() {
  if (!state_) return;
  std::unique_lock lk(state_->mu);
  state_->callbacks.erase(id_);
  if (state_->running_thread != std::this_thread::get_id()) {
    state_->callback_done.wait(lk, [&] { return state_->running_id != id_; });
  }
  lk.unlock();
  state_.reset();
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  // Allocated apart from its control block: a parent's list of children
  // (and any other weak reference) then keeps only the small block alive
  // after the child has ended, never the whole state.
  std::shared_ptr<Context::State> s(new Context::State());
  {
    std::lock_guard lk(parent.state_->mu);
    s->deadline = parent.state_->deadline;
    if (parent.state_->err) {
      s->err = parent.state_->err;
      s->callbacks_done = true;
    } else if (!parent.state_->never_ends) {
      auto& kids = parent.state_->children;
      // Drop children that are gone; amortised so long-lived parents with
      // many short-lived children (a check's task and its runs) stay small.
      if (kids.size() >= 8 && (kids.size() & (kids.size() - 1)) == 0) {
        std::erase_if(kids, [](const std::weak_ptr<Context::State>& w) { return w.expired(); });
      }
      kids.push_back(s);
    }
  }
  std::weak_ptr<Context::State> weak = s;
  CancelFunc cancel = [weak] {
    if (auto st = weak.lock()) st->End(ErrCanceled());
  };
  return {Context(std::move(s)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  bool expired = false;
  {
    std::lock_guard lk(ctx.state_->mu);
    if (!ctx.state_->deadline || deadline < *ctx.state_->deadline) {
      ctx.state_->deadline = deadline;
    }
    expired = !ctx.state_->err && deadline <= Context::Clock::now();
  }
  if (expired) {
    ctx.state_->End(ErrDeadlineExceeded());
  } else {
    DeadlineTimer::Get().Add(deadline, ctx.state_);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

}  // namespace bc
