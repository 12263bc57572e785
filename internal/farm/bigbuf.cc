#include "farm/bigbuf.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <future>
#include <utility>

namespace bc::farm {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
// What the allocator adds to a request: its bookkeeping, rounding and the
// text's terminating byte, with room to spare.
constexpr size_t kOverhead = 64;

}  // namespace

size_t LargeRoom(size_t n) {
  // The system places a mapping that is a whole number of huge pages long
  // on a huge-page boundary, so that all of it can be backed by them:
  // round a large room up so that its mapping is just that long.
  if (n + kOverhead > kHugePage) n = (n + kOverhead + kHugePage - 1) / kHugePage * kHugePage - kOverhead;
  return n;
}

void ReserveLarge(std::string& s, size_t n) {
  s.reserve(LargeRoom(n));
  if (s.capacity() < kHugePage) return;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  auto begin = reinterpret_cast<uintptr_t>(s.data()) & ~(page - 1);
  auto end = (reinterpret_cast<uintptr_t>(s.data()) + s.capacity() + page - 1) & ~(page - 1);
  // Advice only: refused, the pages are ordinary ones.
  (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

BufferPool::BufferPool(Loop& loop, size_t cap, Loop::Clock::duration quiet)
    : loop_(loop), cap_(cap), quiet_(quiet) {}

BufferPool::~BufferPool() {
  // The timer belongs to the loop thread; everything posted before this
  // runs first.
  std::promise<void> gone;
  loop_.Post([this, &gone] {
    timer_.reset();
    gone.set_value();
  });
  gone.get_future().wait();
}

std::string BufferPool::Take(size_t n, size_t most) {
  std::string out;
  // A small answer would only hold a large kept room away from the reads
  // that need it.
  if (n >= kMinKept) {
    std::lock_guard lk(mu_);
    last_use_ = loop_.Now();
    auto best = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->capacity() >= n && it->capacity() <= most &&
          (best == kept_.end() || it->capacity() < best->capacity())) {
        best = it;
      }
    }
    if (best != kept_.end()) {
      out = std::move(*best);
      kept_.erase(best);
      bytes_ -= out.capacity();
      return out;
    }
  }
  ReserveLarge(out, n);
  return out;
}

void BufferPool::Give(std::string s) {
  if (s.capacity() < kMinKept) return;
  s.clear();
  bool arm = false;
  {
    std::lock_guard lk(mu_);
    last_use_ = loop_.Now();
    if (bytes_ + s.capacity() > cap_) return;  // freed on the way out, outside the lock
    bytes_ += s.capacity();
    kept_.push_back(std::move(s));
    arm = !std::exchange(trim_due_, true);
  }
  if (arm) loop_.Post([this] { ArmTrim(); });
}

size_t BufferPool::kept() const {
  std::lock_guard lk(mu_);
  return bytes_;
}

void BufferPool::ArmTrim() {
  Loop::Clock::time_point due;
  {
    std::lock_guard lk(mu_);
    due = last_use_ + quiet_;
  }
  if (!timer_) timer_ = loop_.NewTimer();
  timer_->Arm(due, [this] { Trim(); });
}

void BufferPool::Trim() {
  std::vector<std::string> drop;
  {
    std::lock_guard lk(mu_);
    if (loop_.Now() < last_use_ + quiet_) {
      // Used since the timer was armed: the quiet period starts again.
      timer_->Arm(last_use_ + quiet_, [this] { Trim(); });
      return;
    }
    drop.swap(kept_);
    bytes_ = 0;
    trim_due_ = false;
  }
  // `drop` frees the room outside the lock.
}

}  // namespace bc::farm
