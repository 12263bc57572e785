// A fixed set of threads that run blocking work (request handlers) off the
// event loop.
//
// Submit never blocks; tasks run in submission order as threads free up.
// The number of queued tasks is bounded by the callers (the HTTP server has
// at most one request in flight per connection). The destructor runs what is
// still queued, then joins the threads.
//
// Thread-safety: Submit may be called from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace bc::control {

class WorkerPool {
 public:
  explicit WorkerPool(int threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task);

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace bc::control
