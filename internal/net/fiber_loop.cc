#include "net/fiber_loop.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/context/fiber.hpp>
#include <boost/context/stack_context.hpp>

#include "base/guard.h"
#include "base/log.h"

namespace bc::net {

namespace bctx = boost::context;
using Clock = Loop::Clock;

namespace {

// A timer of the loop. While armed, one entry of the loop's heap carries
// its `seq`; entries of earlier arms are left in the heap and skipped.
struct TimerRec {
  std::function<void()> fn;
  uint64_t seq = 0;                 // of the current arm
  uint32_t slot = UINT32_MAX;       // in the loop's slot table, once armed
  bool armed = false;
};

// An entry of the timer heap: the timer by its slot (a timer may be gone
// by the time its stale entries come up) and the arm it stands for.
struct TimerEntry {
  Clock::time_point when;
  uint64_t seq;
  uint32_t slot;
};

// Min-heap order: earliest first, and in arming order at the same time.
struct LaterEntry {
  bool operator()(const TimerEntry& a, const TimerEntry& b) const {
    return a.when != b.when ? a.when > b.when : a.seq > b.seq;
  }
};

uint32_t ToEpoll(short events) {
  uint32_t e = 0;
  if (events & POLLIN) e |= EPOLLIN;
  if (events & POLLOUT) e |= EPOLLOUT;
  if (events & POLLPRI) e |= EPOLLPRI;
  if (events & POLLRDHUP) e |= EPOLLRDHUP;
  return e;
}

short FromEpoll(uint32_t e) {
  short r = 0;
  if (e & EPOLLIN) r |= POLLIN;
  if (e & EPOLLOUT) r |= POLLOUT;
  if (e & EPOLLPRI) r |= POLLPRI;
  if (e & EPOLLRDHUP) r |= POLLRDHUP;
  if (e & EPOLLERR) r |= POLLERR;
  if (e & EPOLLHUP) r |= POLLHUP;
  return r;
}

}  // namespace

struct Fiber;

// One descriptor that a parked fiber waits on; epoll's data points here.
struct FdWait {
  Fiber* fiber;
  size_t index;  // into the fiber's pollfd span
  int fd;        // as registered: the caller's, or a duplicate of it
  bool dup = false;
};

struct Fiber {
  FiberLoop::Impl* loop = nullptr;
  bctx::fiber cont;  // the fiber, while it is not running
  bctx::fiber back;  // the loop, while the fiber runs
  std::function<void()> fn;
  Fiber* prev = nullptr;  // in the loop's list of live fibers
  Fiber* next = nullptr;
  bool done = false;
  bool ready = false;
  // The wait in progress.
  std::span<pollfd> fds;
  std::vector<FdWait> waits;
  TimerRec deadline;
};

// How long the loop may hold the log lines of its rounds: one write for
// many rounds, and a line is out within this time.
constexpr std::chrono::milliseconds kLogHold{50};

namespace {
thread_local Fiber* tl_fiber = nullptr;
thread_local FiberLoop::Impl* tl_loop = nullptr;
}  // namespace

struct FiberLoop::Impl {
  FiberLoop* self = nullptr;
  Options opts;
  size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  int epfd = -1;
  int wakefd = -1;
  std::thread thread;

  // Loop thread only.
  // Timers: a binary heap of entries (arming and firing cost no
  // allocation); disarming leaves the entry, which is skipped when it comes
  // up, and the heap is rebuilt when such stale entries outnumber the rest.
  std::vector<TimerEntry> heap;
  std::vector<TimerRec*> slots;  // by slot; null when free
  std::vector<uint32_t> free_slots;
  size_t armed_count = 0;
  uint64_t next_seq = 1;
  std::vector<Fiber*> ready;
  std::vector<Fiber*> yielded;  // ready again once this round's events are in
  std::vector<std::function<void()>> local;
  std::deque<std::function<void()>> admitted;  // waiting to start, oldest first
  Fiber* alive = nullptr;  // live fibers, linked through Fiber::next
  std::vector<void*> spare;  // freed stacks (base addresses)
  size_t spare_low = 0;      // fewest spare stacks since the last trim
  Clock::time_point next_trim{};
  bool stopping = false;

  // Any thread, under mu.
  std::mutex mu;
  std::vector<std::function<void()>> remote;
  bool wake_pending = false;
  bool stop_asked = false;

  std::atomic<size_t> n_fibers{0}, n_spare{0}, n_admitting{0};

  bool OnLoopThread() const { return tl_loop == this; }

  // Stacks: the usable size plus one guard page below it, reused.
  size_t StackBytes() const { return ((opts.stack_size + page - 1) / page + 1) * page; }

  struct Stacks {
    Impl* impl;
    bctx::stack_context allocate() {
      const size_t bytes = impl->StackBytes();
      void* base = nullptr;
      if (!impl->spare.empty()) {
        base = impl->spare.back();
        impl->spare.pop_back();
        --impl->n_spare;
        impl->spare_low = std::min(impl->spare_low, impl->spare.size());
      } else {
        base = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (base == MAP_FAILED) throw std::bad_alloc();
        ::mprotect(base, impl->page, PROT_NONE);
      }
      bctx::stack_context sc;
      sc.size = bytes;
      sc.sp = static_cast<char*>(base) + bytes;
      return sc;
    }
    void deallocate(bctx::stack_context& sc) noexcept {
      void* base = static_cast<char*>(sc.sp) - sc.size;
      if (impl->spare.size() < impl->opts.spare_stacks) {
        impl->spare.push_back(base);
        ++impl->n_spare;
      } else {
        ::munmap(base, sc.size);
      }
    }
  };

  void MakeReady(Fiber* f) {
    if (f->ready) return;
    f->ready = true;
    ready.push_back(f);
  }

  void Arm(TimerRec& r, Clock::time_point when, std::function<void()> fn) {
    Disarm(r);
    if (r.slot == UINT32_MAX) {
      if (free_slots.empty()) {
        r.slot = static_cast<uint32_t>(slots.size());
        slots.push_back(&r);
      } else {
        r.slot = free_slots.back();
        free_slots.pop_back();
        slots[r.slot] = &r;
      }
    }
    r.fn = std::move(fn);
    r.seq = next_seq++;
    r.armed = true;
    ++armed_count;
    heap.push_back(TimerEntry{when, r.seq, r.slot});
    std::push_heap(heap.begin(), heap.end(), LaterEntry{});
    if (heap.size() > 1024 && heap.size() > 4 * armed_count) Compact();
  }

  void Disarm(TimerRec& r) {
    if (!r.armed) return;
    r.armed = false;
    --armed_count;
  }

  // A timer that goes away gives its slot back; its stale entries then
  // find the slot empty or holding another timer with other arms.
  void Forget(TimerRec& r) {
    Disarm(r);
    if (r.slot == UINT32_MAX) return;
    slots[r.slot] = nullptr;
    free_slots.push_back(r.slot);
    r.slot = UINT32_MAX;
  }

  // The timer whose current arm `e` stands for, or null for a stale entry.
  TimerRec* Live(const TimerEntry& e) const {
    TimerRec* r = slots[e.slot];
    return r != nullptr && r->armed && r->seq == e.seq ? r : nullptr;
  }

  void Compact() {
    std::erase_if(heap, [this](const TimerEntry& e) { return Live(e) == nullptr; });
    std::make_heap(heap.begin(), heap.end(), LaterEntry{});
  }

  // Drops stale entries from the top; then the top, if any, is the next
  // timer to fire.
  void PruneTop() {
    while (!heap.empty() && Live(heap.front()) == nullptr) {
      std::pop_heap(heap.begin(), heap.end(), LaterEntry{});
      heap.pop_back();
    }
  }

  Fiber* StartFiber(std::function<void()> fn) {
    auto* f = new Fiber;
    f->loop = this;
    f->fn = std::move(fn);
    f->cont = bctx::fiber(std::allocator_arg, Stacks{this}, [f](bctx::fiber&& back) {
      f->back = std::move(back);
      try {
        f->fn();
      } catch (const bctx::detail::forced_unwind&) {
        throw;
      } catch (const std::exception& e) {
        Logf("[fibers] fiber: unexpected exception: {}", e.what());
      } catch (...) {
        Logf("[fibers] fiber: unexpected exception");
      }
      f->fn = nullptr;
      f->done = true;
      return std::move(f->back);
    });
    f->next = alive;
    if (alive != nullptr) alive->prev = f;
    alive = f;
    ++n_fibers;
    MakeReady(f);
    return f;
  }

  // Starts admitted fibers, oldest first, each running until its first
  // wait, for up to the admission slice (at least one).
  void StartAdmitted() {
    if (admitted.empty()) return;
    const auto until = Clock::now() + opts.admit_slice;
    do {
      auto fn = std::move(admitted.front());
      admitted.pop_front();
      --n_admitting;
      Fiber* f = StartFiber(std::move(fn));
      ready.pop_back();  // the one just made ready: it runs here
      Resume(f);
    } while (!admitted.empty() && Clock::now() < until);
  }

  void Resume(Fiber* f) {
    f->ready = false;
    tl_fiber = f;
    f->cont = std::move(f->cont).resume();
    tl_fiber = nullptr;
    if (f->done) {
      if (f->prev != nullptr) f->prev->next = f->next;
      else alive = f->next;
      if (f->next != nullptr) f->next->prev = f->prev;
      --n_fibers;
      Forget(f->deadline);
      delete f;
    }
  }

  // Runs the fibers and the local work that are ready now; what they make
  // ready in turn waits for the next round, after the timers and events.
  void RunReady() {
    std::vector<Fiber*> now;
    now.swap(ready);
    for (Fiber* f : now) Resume(f);
    std::vector<std::function<void()>> work;
    work.swap(local);
    for (auto& fn : work) RunGuarded("[fibers] posted work", fn);
  }

  void RunTimers() {
    const auto now = Clock::now();
    for (;;) {
      PruneTop();
      if (heap.empty() || heap.front().when > now) break;
      TimerRec* r = Live(heap.front());
      std::pop_heap(heap.begin(), heap.end(), LaterEntry{});
      heap.pop_back();
      r->armed = false;
      --armed_count;
      auto fn = std::move(r->fn);
      r->fn = nullptr;
      RunGuarded("[fibers] timer", fn);  // may re-arm or destroy the timer
    }
  }

  void DrainRemote() {
    std::vector<std::function<void()>> work;
    {
      std::lock_guard lk(mu);
      work.swap(remote);
      wake_pending = false;
      if (stop_asked) stopping = true;
    }
    for (auto& fn : work) local.push_back(std::move(fn));
  }

  // Releases the spare stacks that stayed unused since the last trim (the
  // oldest first), then the free memory of the C library: memory taken by
  // a burst of fibers goes back once the burst has passed.
  void Trim(Clock::time_point now) {
    if (now < next_trim) return;
    next_trim = now + opts.trim_every;
    const size_t unused = std::min(spare_low, spare.size());
    for (size_t i = 0; i < unused; ++i) ::munmap(spare[i], StackBytes());
    spare.erase(spare.begin(), spare.begin() + static_cast<std::ptrdiff_t>(unused));
    n_spare = spare.size();
    spare_low = spare.size();
    ::malloc_trim(0);
  }

  // Wakes every parked fiber as though each of its descriptors hung up.
  void HangUpAll() {
    for (Fiber* f = alive; f != nullptr; f = f->next) {
      if (f->ready || f->waits.empty()) continue;
      for (auto& w : f->waits) f->fds[w.index].revents |= POLLHUP;
      MakeReady(f);
    }
  }

  void Run() {
    tl_loop = this;
    // Library writes on a closed connection (TLS) must not end the program.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    std::vector<epoll_event> events(256);
    int stop_rounds = 0;
    std::optional<LogBatch> lines;
    std::optional<Clock::time_point> flush_at;  // when the gathered lines go out
    for (;;) {
      // The lines logged on this thread (a result line per check) are
      // gathered over the rounds of up to kLogHold and written together.
      if (!lines) lines.emplace();
      // Fibers woken by the events taken in last go first, before any timer
      // (a deadline, a give-up) can find them still waiting; then the
      // timers, the work posted meanwhile and what they woke; then, with
      // what is left of the round, fibers waiting for admission.
      RunReady();
      RunTimers();
      DrainRemote();
      RunReady();
      StartAdmitted();
      const auto now = Clock::now();
      if (!LogBatch::Gathering()) {
        flush_at.reset();
      } else if (!flush_at) {
        flush_at = now + kLogHold;
      }
      // A loop with nothing left to run (its checks stopped) holds nothing:
      // the last lines of a shutdown go out before it ends.
      PruneTop();
      const bool idle = alive == nullptr && heap.empty() && ready.empty() && local.empty() &&
                        admitted.empty();
      if (stopping || idle || (flush_at && now >= *flush_at)) {
        lines.reset();
        flush_at.reset();
      }
      Trim(now);
      if (stopping) {
        if (alive == nullptr || stop_rounds++ > 100) break;
        HangUpAll();
      }
      timespec ts{};
      const timespec* tsp = nullptr;
      // The top was pruned above: flushing and trimming arm no timer.
      std::optional<Clock::time_point> wake;
      if (!heap.empty()) wake = heap.front().when + opts.timer_slack;
      if (flush_at && (!wake || *flush_at < *wake)) wake = flush_at;
      if (!ready.empty() || !yielded.empty() || !local.empty() || !admitted.empty() || stopping) {
        tsp = &ts;
      } else if (wake) {
        auto left = *wake - Clock::now();
        if (left < Clock::duration::zero()) left = Clock::duration::zero();
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        tsp = &ts;
      }
      // Every event the kernel holds is taken in, not only a first batch:
      // a fiber whose answer is there must not meet its deadline first.
      // The descriptors are level-triggered, so a full batch is followed by
      // another look, until one brings nothing that was not taken in yet.
      for (;;) {
        int n = ::epoll_pwait2(epfd, events.data(), static_cast<int>(events.size()), tsp, nullptr);
        if (n < 0) {
          if (errno == EINTR) break;
          Logf("[fibers] epoll_wait: {}", errno);
          break;
        }
        bool fresh = false;
        for (int i = 0; i < n; ++i) {
          auto* w = static_cast<FdWait*>(events[i].data.ptr);
          if (w == nullptr) {
            uint64_t v;
            [[maybe_unused]] auto r = ::read(wakefd, &v, sizeof v);
            continue;
          }
          auto& p = w->fiber->fds[w->index];
          const short before = p.revents;
          p.revents |= static_cast<short>(FromEpoll(events[i].events) &
                                          (p.events | POLLERR | POLLHUP | POLLNVAL));
          fresh = fresh || !w->fiber->ready || p.revents != before;
          MakeReady(w->fiber);
        }
        if (static_cast<size_t>(n) < events.size() || !fresh) break;
        ts = timespec{};
        tsp = &ts;
      }
      // Fibers that gave the thread back go on in the next round, after the
      // fibers that the events just taken in woke.
      for (Fiber* f : yielded) MakeReady(f);
      yielded.clear();
    }
    tl_loop = nullptr;
  }
};

namespace {

class FiberTimer final : public LoopTimer {
 public:
  explicit FiberTimer(FiberLoop::Impl* impl) : impl_(impl) {}
  ~FiberTimer() override { impl_->Forget(rec_); }
  void Arm(Clock::time_point when, std::function<void()> fn) override {
    impl_->Arm(rec_, when, std::move(fn));
  }
  void Cancel() override {
    impl_->Disarm(rec_);
    rec_.fn = nullptr;
  }

 private:
  FiberLoop::Impl* impl_;
  TimerRec rec_;
};

}  // namespace

FiberLoop::FiberLoop() : FiberLoop(Options{}) {}

FiberLoop::FiberLoop(Options opts) : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->opts = opts;
  impl_->epfd = ::epoll_create1(EPOLL_CLOEXEC);
  impl_->wakefd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  ::epoll_ctl(impl_->epfd, EPOLL_CTL_ADD, impl_->wakefd, &ev);
  impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
}

FiberLoop::~FiberLoop() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->stop_asked = true;
  }
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(impl_->wakefd, &one, sizeof one);
  impl_->thread.join();
  for (void* base : impl_->spare) ::munmap(base, impl_->StackBytes());
  ::close(impl_->wakefd);
  ::close(impl_->epfd);
}

Loop::Clock::time_point FiberLoop::Now() const { return Clock::now(); }

void FiberLoop::Post(std::function<void()> fn) {
  if (impl_->OnLoopThread()) {
    impl_->local.push_back(std::move(fn));
    return;
  }
  bool wake = false;
  {
    std::lock_guard lk(impl_->mu);
    impl_->remote.push_back(std::move(fn));
    if (!impl_->wake_pending) wake = impl_->wake_pending = true;
  }
  if (wake) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(impl_->wakefd, &one, sizeof one);
  }
}

std::unique_ptr<LoopTimer> FiberLoop::NewTimer() {
  return std::make_unique<FiberTimer>(impl_.get());
}

void FiberLoop::Spawn(std::function<void()> fn) {
  if (impl_->OnLoopThread()) {
    impl_->StartFiber(std::move(fn));
    return;
  }
  Post([impl = impl_.get(), fn = std::move(fn)]() mutable { impl->StartFiber(std::move(fn)); });
}

void FiberLoop::Admit(std::function<void()> fn) {
  ++impl_->n_admitting;
  if (impl_->OnLoopThread()) {
    impl_->admitted.push_back(std::move(fn));
    return;
  }
  Post([impl = impl_.get(), fn = std::move(fn)]() mutable { impl->admitted.push_back(std::move(fn)); });
}

bool FiberLoop::OnFiber() { return tl_fiber != nullptr; }

int FiberLoop::Poll(std::span<pollfd> fds, std::optional<Clock::time_point> until,
                    const Context* ctx) {
  Fiber* f = tl_fiber;
  Impl* L = f->loop;
  for (auto& p : fds) p.revents = 0;
  if (ctx != nullptr && ctx->Done()) return 0;
  if (until && *until <= Clock::now()) {
    // Nothing to wait for: a look without waiting.
    int n = ::poll(fds.data(), fds.size(), 0);
    return n < 0 ? 0 : n;
  }
  f->fds = fds;
  f->waits.clear();
  f->waits.reserve(fds.size());
  int at_once = 0;
  for (size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].fd < 0) continue;
    f->waits.push_back(FdWait{f, i, fds[i].fd});
    epoll_event ev{};
    ev.events = ToEpoll(fds[i].events);
    ev.data.ptr = &f->waits.back();
    int rc = ::epoll_ctl(L->epfd, EPOLL_CTL_ADD, fds[i].fd, &ev);
    if (rc != 0 && errno == EEXIST) {
      // Another fiber waits on the same descriptor: watch a duplicate.
      int d = ::fcntl(fds[i].fd, F_DUPFD_CLOEXEC, 0);
      if (d >= 0) {
        f->waits.back().fd = d;
        f->waits.back().dup = true;
        rc = ::epoll_ctl(L->epfd, EPOLL_CTL_ADD, d, &ev);
        if (rc != 0) ::close(d);
      }
    }
    if (rc != 0) {
      // A regular file is always ready, as poll reports it; a descriptor
      // that cannot be watched is reported as invalid.
      fds[i].revents = errno == EPERM ? static_cast<short>(fds[i].events & (POLLIN | POLLOUT))
                                      : static_cast<short>(POLLNVAL);
      f->waits.pop_back();
      ++at_once;
    }
  }
  if (at_once == 0) {
    if (until) L->Arm(f->deadline, *until, [L, f] { L->MakeReady(f); });
    // The end of the context wakes the fiber through the loop's queue; the
    // token tells a wake-up that comes after the wait is over to do nothing.
    struct Token {
      Fiber* fiber;
      bool waiting = true;
    };
    std::shared_ptr<Token> token;
    CancelHook hook;
    if (ctx != nullptr) {
      token = std::make_shared<Token>(Token{f});
      hook = ctx->OnCancel([L, token] {
        L->self->Post([L, token] {
          if (token->waiting) L->MakeReady(token->fiber);
        });
      });
    }
    f->back = std::move(f->back).resume();  // parked until ready
    if (token) token->waiting = false;
    hook.Reset();
    L->Disarm(f->deadline);
  }
  for (const auto& w : f->waits) {
    ::epoll_ctl(L->epfd, EPOLL_CTL_DEL, w.fd, nullptr);
    if (w.dup) ::close(w.fd);
  }
  f->waits.clear();
  f->fds = {};
  int n = 0;
  for (const auto& p : fds) n += p.revents != 0;
  return n;
}

void FiberLoop::Yield() {
  Fiber* f = tl_fiber;
  f->loop->yielded.push_back(f);
  f->back = std::move(f->back).resume();
}

FiberLoop::Stats FiberLoop::stats() const {
  return Stats{impl_->n_fibers.load(), impl_->n_spare.load(), impl_->n_admitting.load()};
}

}  // namespace bc::net
