// Room for the large texts of a fan-out read (the servers' answers, the
// merged reply), asked of the system in huge pages where it grants them,
// and kept from one read to the next.
//
// A merged reply runs to tens of megabytes and is written once into fresh
// memory; in 4 KiB pages that costs a page fault per page, which on a
// virtual machine dwarfs the copying itself. Such buffers are mapped on
// their own (see the allocation threshold set at start-up) and go back to
// the system whole when freed.
//
// Fresh memory is also cleared by the system before the process first
// touches it, which for answers of tens of megabytes costs about as much as
// receiving them. BufferPool keeps the answers' buffers after a read for
// the next one: it holds at most a fixed amount of room, and gives all of
// it back to the system once no read has taken or returned a buffer for a
// quiet period.
//
// Thread-safety: ReserveLarge is a plain function over its arguments.
// BufferPool's Take and Give may run on any thread at once; its trimming
// runs on the loop given to it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/loop.h"

namespace bc::farm {

// Reserves room for `n` bytes in `s` and, when that is large, asks that
// the room be backed by huge pages.
void ReserveLarge(std::string& s, size_t n);

// The room ReserveLarge sets aside for `n` bytes: `n` rounded up so that
// a large room fills whole huge pages.
size_t LargeRoom(size_t n);

class BufferPool {
 public:
  // Buffers with less room than this come from the allocator's own heap,
  // which reuses memory anyway: they are not kept.
  static constexpr size_t kMinKept = size_t{256} << 10;

  // Keeps at most `cap` bytes of room; all of it goes back to the system
  // once `quiet` has passed on the loop's clock without a Take or a Give.
  // The loop outlives the pool.
  BufferPool(Loop& loop, size_t cap, Loop::Clock::duration quiet);
  // Waits for a trim the loop may be running.
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // An empty buffer with room for at least `n` bytes: for `n` of at least
  // kMinKept the smallest kept one that is large enough and has no more
  // room than `most`, else fresh room (ReserveLarge).
  std::string Take(size_t n, size_t most = SIZE_MAX);
  // Keeps `s`'s room for a later Take when it is large and the cap allows;
  // otherwise frees it.
  void Give(std::string s);

  // The room kept now, in bytes.
  size_t kept() const;

 private:
  // Loop thread only.
  void ArmTrim();
  void Trim();

  Loop& loop_;
  const size_t cap_;
  const Loop::Clock::duration quiet_;

  mutable std::mutex mu_;
  std::vector<std::string> kept_;     // guarded by mu_
  size_t bytes_ = 0;                  // their room; guarded by mu_
  Loop::Clock::time_point last_use_;  // guarded by mu_
  bool trim_due_ = false;             // a trim is armed or on its way; guarded by mu_
  std::unique_ptr<LoopTimer> timer_;  // loop thread only
};

}  // namespace bc::farm
