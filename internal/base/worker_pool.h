// WorkerPool: the one bounded set of threads for blocking work in the tree
// (the agent's check runs, the HTTP server's handler chains, the control
// server's batched status updates), so that no event-loop thread blocks and
// no work gets an OS thread of its own.
//
// At most `workers` jobs run at once; jobs beyond that wait in a FIFO queue.
// Threads are started on demand and stay for the life of the pool.
//
// A job whose result is no longer wanted (the scheduler gave up a check run
// that overran its time-out) can be marked abandoned: its thread stops
// counting against `workers`, and the pool may start a replacement, up to
// `spares` extra threads in all. When an abandoned job finally returns, its
// thread ends if the pool has more threads than it needs. So the pool never
// holds more than workers + spares threads; once the spares are used up,
// further abandoned jobs reduce the pool's capacity until they return.
//
// Thread-safety: all operations are safe from any thread. The destructor
// waits for the jobs that are running, except abandoned ones, whose threads
// end on their own once their job returns; it drops jobs still queued.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace bc {

class WorkerPool {
 public:
  // The handle of one submitted job.
  class Ticket {
   public:
    Ticket() = default;

   private:
    friend class WorkerPool;
    struct State;
    std::shared_ptr<State> st_;
  };

  // `name` prefixes the pool's log lines ("[<name>] cannot start a worker
  // thread: ...").
  explicit WorkerPool(int workers, int spares = 0, std::string name = "worker-pool");
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  Ticket Submit(std::function<void()> job);

  // The job of `t` is given up: its thread no longer counts as a worker.
  // Does nothing once the job has returned.
  void Abandon(const Ticket& t);

  // Runs every job still queued on the calling thread; gives their number.
  size_t RunQueuedHere();

  struct Stats {
    int threads = 0;    // threads alive
    int abandoned = 0;  // of them, running an abandoned job
    size_t queued = 0;
  };
  Stats stats() const;

 private:
  struct State;
  static void Run(std::shared_ptr<State> st);
  static void SpawnLocked(const std::shared_ptr<State>& st);
  std::shared_ptr<State> st_;
};

}  // namespace bc
