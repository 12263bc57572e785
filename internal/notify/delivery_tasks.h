// Tracked delivery tasks: the bounded set of threads on which notification
// sends and their log writes run, and the bounded wait for them at
// shutdown.
//
// At most `max_threads` tasks run at once, started on demand; further tasks
// wait in order. Every task receives the group's context, which only
// Shutdown ends: a task derives its own deadline from it, so a send that
// hangs is cut by its deadline and the others go on.
//
// Shutdown first waits up to its grace for queued and running tasks, then
// ends the group's context: running sends stop at once, queued tasks still
// run (and fail at once), so every task records its outcome; each log write
// has a short limit of its own, so the rest of the wait is short. Tasks
// started after Shutdown run on the caller's thread with an ended context.
//
// Thread-safety: all members may be called from any thread, except that
// Shutdown and the destructor must not run on a task's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"

namespace bc::notify {

class DeliveryTasks {
 public:
  using Task = std::function<void(const Context&)>;

  explicit DeliveryTasks(int max_threads = 32);
  ~DeliveryTasks();  // Shutdown with no grace
  DeliveryTasks(const DeliveryTasks&) = delete;
  DeliveryTasks& operator=(const DeliveryTasks&) = delete;

  void Start(Task task);

  // Gives the number of tasks that were still queued or running when the
  // grace ran out (0: all ended by themselves). Later calls return 0.
  size_t Shutdown(std::chrono::milliseconds grace);

  // Blocks until no task is queued or running.
  void WaitIdle();

  struct Stats {
    int threads = 0;
    size_t pending = 0;  // queued or running
  };
  Stats stats() const;

 private:
  void Run();

  const int max_threads_;
  Context ctx_;
  CancelFunc cancel_;
  mutable std::mutex mu_;
  std::condition_variable cv_;       // work queued, or stopping
  std::condition_variable idle_cv_;  // pending_ reached 0
  std::deque<Task> queue_;
  size_t pending_ = 0;
  int idle_threads_ = 0;
  bool stopping_ = false;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace bc::notify
