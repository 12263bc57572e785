// FiberLoop: one thread that carries many waiting network checks at once.
//
// The loop is an epoll loop with timers (it is a bc::Loop, so the check
// scheduler can keep its ticks on it) that also runs fibers: stackful
// coroutines with small stacks of their own. Code on a fiber that would wait
// for a socket calls FiberLoop::Poll instead of poll(2); the fiber is parked
// until one of its descriptors is ready or its deadline passes, and the
// thread runs the other fibers meanwhile. The plugins' socket helpers
// (net/netio.h) do this by themselves, so a check written against
// them waits without holding a thread: a thousand checks waiting on hosts
// that never answer cost a thousand parked fibers, not a thousand threads.
//
// Work offered beyond what the thread can carry waits before it begins:
// fibers started with Admit queue up, first come first served, and the loop
// starts them only after it has run every fiber that is ready and taken in
// every descriptor event the kernel reports, and then for a short slice of
// each round (Options::admit_slice). So a fiber already under way is never
// kept waiting behind new ones: an answer that arrives is taken in before
// more work begins, and before any timer of the same round fires.
//
// Rules for code on a fiber: wait only through Poll (never a blocking
// system call, lock wait or sleep), keep no thread-local state across a
// wait, and keep the stack use modest (Options::stack_size).
//
// Work that keeps a fiber busy without waiting (decoding a large body)
// gives the thread back now and then through Yield, so that the fibers,
// timers and descriptor events behind it keep their pace.
//
// Thread-safety: Now, Post, Spawn and Admit from any thread; NewTimer and the
// timers on the loop thread only; Poll, Yield and OnFiber on a fiber of this
// loop.
// The destructor stops the thread; fibers still parked then are woken with
// their descriptors reported as hung up, so they finish, and any fiber that
// still waits after that is left unfinished (its stack is not freed).
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "base/context.h"
#include "base/loop.h"

namespace bc::net {

class FiberLoop final : public Loop {
 public:
  struct Options {
    size_t stack_size = 256 * 1024;  // per fiber, committed only as used
    size_t spare_stacks = 1024;      // stacks kept for reuse once freed
    // Spare stacks that no fiber needed for a whole period of this length
    // are released, and the C library's free memory with them, so that a
    // burst of waiting checks does not keep its memory for ever.
    std::chrono::nanoseconds trim_every = std::chrono::seconds(10);
    // How much later than its time a timer may fire when that lets one
    // wake-up of the loop serve the timers close behind it: timers set a
    // few microseconds apart (ticks of checks started one after another)
    // otherwise cost a wake-up each. Timers never fire early, and those due
    // together still fire in their order.
    std::chrono::nanoseconds timer_slack = std::chrono::milliseconds(5);
    // How long a round may spend starting admitted fibers (each runs until
    // its first wait); at least one starts in every round that has any.
    std::chrono::nanoseconds admit_slice = std::chrono::milliseconds(2);
  };

  FiberLoop();
  explicit FiberLoop(Options opts);
  ~FiberLoop() override;
  FiberLoop(const FiberLoop&) = delete;
  FiberLoop& operator=(const FiberLoop&) = delete;

  Clock::time_point Now() const override;
  void Post(std::function<void()> fn) override;
  std::unique_ptr<LoopTimer> NewTimer() override;

  // Runs `fn` on a new fiber of this loop, after the work posted before it.
  // An exception that leaves `fn` is logged and ends only that fiber.
  void Spawn(std::function<void()> fn);

  // Runs `fn` on a new fiber of this loop once the loop has room for it
  // (see above): in the order of admission, after the fibers that are
  // ready. Fibers still queued when the loop is destroyed never run.
  void Admit(std::function<void()> fn);

  // True on a fiber of any FiberLoop.
  static bool OnFiber();

  // On a fiber: waits like poll(2) until a descriptor of `fds` reports an
  // event, `until` passes (nullopt: no limit) or `ctx` (when given) ends.
  // Fills revents; returns the number of descriptors with events, 0 when
  // `until` passed or `ctx` ended. Descriptors below zero are ignored, as
  // poll does.
  static int Poll(std::span<pollfd> fds, std::optional<Clock::time_point> until,
                  const Context* ctx = nullptr);

  // On a fiber: gives the thread back for one round of the loop (the fibers
  // that are ready, the timers that are due, the descriptor events and the
  // fibers that they wake), then goes on.
  static void Yield();

  struct Stats {
    size_t fibers = 0;        // alive (running or parked)
    size_t stacks_spare = 0;  // freed stacks kept for reuse
    size_t admitting = 0;     // admitted, not started yet
  };
  Stats stats() const;  // any thread; a recent snapshot

  struct Impl;  // the loop's state, private to fiber_loop.cc

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace bc::net
