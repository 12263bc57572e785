#include "base/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/guard.h"
#include "base/log.h"

namespace bc {

struct WorkerPool::Ticket::State {
  bool done = false;       // the job has returned (or was never run)
  bool abandoned = false;  // counted in WorkerPool::State::abandoned
};

struct WorkerPool::State {
  std::mutex mu;
  std::condition_variable work;    // a job was queued, or stopping
  std::condition_variable exited;  // a thread ended
  struct Job {
    std::function<void()> fn;
    std::shared_ptr<Ticket::State> ticket;
  };
  std::deque<Job> queue;
  int workers = 1;
  int spares = 0;
  int threads = 0;
  int idle = 0;
  int abandoned = 0;
  bool stopping = false;
  std::string name;
  std::string job_where;  // names a job that throws in the log

  // Threads that may take a job now.
  int usable() const { return threads - abandoned; }
};

WorkerPool::WorkerPool(int workers, int spares, std::string name) : st_(std::make_shared<State>()) {
  st_->name = std::move(name);
  st_->job_where = "[" + st_->name + "] pool job";
  st_->workers = workers < 1 ? 1 : workers;
  st_->spares = spares < 0 ? 0 : spares;
}

WorkerPool::~WorkerPool() {
  std::unique_lock lk(st_->mu);
  st_->stopping = true;
  st_->queue.clear();
  st_->work.notify_all();
  st_->exited.wait(lk, [&] { return st_->threads == st_->abandoned; });
}

void WorkerPool::SpawnLocked(const std::shared_ptr<State>& st) {
  if (st->usable() >= st->workers || st->threads >= st->workers + st->spares) return;
  if (st->queue.size() <= static_cast<size_t>(st->idle)) return;
  try {
    std::thread(Run, st).detach();
    ++st->threads;
  } catch (const std::system_error& e) {
    // The threads that exist keep draining the queue.
    Logf("[{}] cannot start a worker thread: {}", st->name, e.what());
  }
}

WorkerPool::Ticket WorkerPool::Submit(std::function<void()> job) {
  Ticket t;
  t.st_ = std::make_shared<Ticket::State>();
  std::lock_guard lk(st_->mu);
  st_->queue.push_back({std::move(job), t.st_});
  SpawnLocked(st_);
  st_->work.notify_one();
  return t;
}

void WorkerPool::Abandon(const Ticket& t) {
  if (!t.st_) return;
  std::lock_guard lk(st_->mu);
  if (t.st_->done || t.st_->abandoned) return;
  t.st_->abandoned = true;
  ++st_->abandoned;
  SpawnLocked(st_);
}

size_t WorkerPool::RunQueuedHere() {
  size_t n = 0;
  for (;;) {
    State::Job job;
    {
      std::lock_guard lk(st_->mu);
      if (st_->queue.empty()) return n;
      job = std::move(st_->queue.front());
      st_->queue.pop_front();
    }
    Guarded(st_->job_where, job.fn);
    job.fn = nullptr;
    std::lock_guard lk(st_->mu);
    job.ticket->done = true;
    ++n;
  }
}

WorkerPool::Stats WorkerPool::stats() const {
  std::lock_guard lk(st_->mu);
  return Stats{st_->threads, st_->abandoned, st_->queue.size()};
}

void WorkerPool::Run(std::shared_ptr<State> st) {
  std::unique_lock lk(st->mu);
  for (;;) {
    if (st->stopping) break;
    if (st->queue.empty()) {
      ++st->idle;
      st->work.wait(lk);
      --st->idle;
      continue;
    }
    State::Job job = std::move(st->queue.front());
    st->queue.pop_front();
    lk.unlock();
    Guarded(st->job_where, job.fn);
    job.fn = nullptr;  // captures are released outside the lock
    lk.lock();
    job.ticket->done = true;
    if (job.ticket->abandoned) --st->abandoned;
    // A thread freed from an abandoned job ends when the pool has enough.
    if (st->usable() > st->workers) break;
  }
  --st->threads;
  st->exited.notify_all();
}

}  // namespace bc
