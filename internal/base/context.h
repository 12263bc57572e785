// Cancellation and deadlines for blocking work.
//
// A Context is a cheap handle on shared state: copies observe the same
// cancellation. Every blocking operation of the tree takes one first. A
// context ends either because somebody cancelled it (or an ancestor), giving
// ErrCanceled, or because its deadline passed, giving ErrDeadlineExceeded; the
// two reasons stay distinct.
//
// Deadlines fire actively: one process-wide timer thread cancels a context
// whose deadline passes, so OnCancel callbacks run for deadlines too. Blocking
// code registers an OnCancel callback that interrupts it (closes a socket,
// cancels a query, stops an Asio timer) and keeps the returned hook alive for
// the duration of the call.
//
// Thread-safety: all members are safe to call from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace bc {

// "context canceled" / "context deadline exceeded".
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

class CancelHook;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: never cancelled, no deadline.
  static Context Background();

  // True once cancelled or past its deadline.
  bool Done() const;

  // ErrCanceled or ErrDeadlineExceeded once done; nullopt while live.
  std::optional<Error> Err() const;

  // The effective deadline (the earliest along the ancestry), if any.
  std::optional<Clock::time_point> Deadline() const;

  // Time left until the deadline, clamped at zero; nullopt without deadline.
  std::optional<Clock::duration> Remaining() const;

  // Sleeps up to `d`. Returns true when the whole duration passed and false
  // as soon as the context ends.
  bool SleepFor(Clock::duration d) const;

  // Blocks until the context ends and its OnCancel callbacks have run.
  void Wait() const;

  // Runs `fn` once when the context ends (at once, on this thread, if it has
  // already ended). The callback runs on the cancelling thread and must not
  // block. Destroying the hook unregisters it; after the destructor returns
  // the callback is not running and will not run.
  [[nodiscard]] CancelHook OnCancel(std::function<void()> fn) const;

  struct State;

 private:
  friend class CancelHook;
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&,
                                                                Clock::time_point);
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// A cancellation function: idempotent, safe from any thread.
using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           Context::Clock::duration timeout);

// RAII registration of an OnCancel callback.
class CancelHook {
 public:
  CancelHook() = default;
  CancelHook(CancelHook&& o) noexcept
      : state_(std::exchange(o.state_, nullptr)), id_(o.id_) {}
  CancelHook& operator=(CancelHook&& o) noexcept;
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;
  ~CancelHook() { Reset(); }
  void Reset();

 private:
  friend class Context;
  CancelHook(std::shared_ptr<Context::State> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  std::shared_ptr<Context::State> state_;
  uint64_t id_ = 0;
};

}  // namespace bc
