#include "farm/bigbuf.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace bc::farm {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
// What the allocator adds to a request: its bookkeeping, rounding and the
// text's terminating byte, with room to spare.
constexpr size_t kOverhead = 64;

}  // namespace

void ReserveLarge(std::string& s, size_t n) {
  // The system places a mapping that is a whole number of huge pages long
  // on a huge-page boundary, so that all of it can be backed by them:
  // round a large room up so that its mapping is just that long.
  if (n + kOverhead > kHugePage) n = (n + kOverhead + kHugePage - 1) / kHugePage * kHugePage - kOverhead;
  s.reserve(n);
  if (s.capacity() < kHugePage) return;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  auto begin = reinterpret_cast<uintptr_t>(s.data()) & ~(page - 1);
  auto end = (reinterpret_cast<uintptr_t>(s.data()) + s.capacity() + page - 1) & ~(page - 1);
  // Advice only: refused, the pages are ordinary ones.
  (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace bc::farm
