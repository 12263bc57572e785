// The answers' room kept between fan-out reads: reused, bounded, and given
// back once the farm has been quiet.
#include "farm/bigbuf.h"

#include <gtest/gtest.h>

#include "base/testing/manual_loop.h"

namespace bc::farm {
namespace {

using bc::testing::ManualLoop;
using namespace std::chrono_literals;

constexpr size_t kMiB = size_t{1} << 20;

std::string Filled(size_t n) {
  std::string s;
  s.reserve(n);
  s.assign(n / 2, 'x');
  return s;
}

TEST(FarmBufferPool, TakesTheSmallestKeptBufferThatFits) {
  ManualLoop loop;
  BufferPool pool(loop, 64 * kMiB, 5s);
  std::string small = Filled(2 * kMiB), large = Filled(8 * kMiB);
  const char* small_at = small.data();
  const char* large_at = large.data();
  pool.Give(std::move(large));
  pool.Give(std::move(small));
  EXPECT_GE(pool.kept(), 10 * kMiB);
  const size_t kept = pool.kept();

  // A small answer gets room of its own.
  std::string tiny = pool.Take(100);
  EXPECT_NE(tiny.data(), small_at);
  EXPECT_NE(tiny.data(), large_at);
  EXPECT_EQ(pool.kept(), kept);

  std::string got = pool.Take(kMiB);
  EXPECT_EQ(got.data(), small_at);
  EXPECT_TRUE(got.empty());
  got = pool.Take(3 * kMiB);
  EXPECT_EQ(got.data(), large_at);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(pool.kept(), 0u);

  // Nothing kept fits: fresh room.
  std::string fresh = pool.Take(3 * kMiB);
  EXPECT_GE(fresh.capacity(), 3 * kMiB);
}

TEST(FarmBufferPool, KeepsNoMoreThanItsCapAndNoSmallBuffers) {
  ManualLoop loop;
  BufferPool pool(loop, 5 * kMiB, 5s);
  pool.Give(Filled(BufferPool::kMinKept / 2));
  EXPECT_EQ(pool.kept(), 0u);
  std::string first = Filled(3 * kMiB);
  const size_t room = first.capacity();
  pool.Give(std::move(first));
  pool.Give(Filled(3 * kMiB));  // past the cap: freed
  EXPECT_EQ(pool.kept(), room);
}

TEST(FarmBufferPool, GivesEverythingBackAfterAQuietPeriod) {
  ManualLoop loop;
  BufferPool pool(loop, 64 * kMiB, 5s);
  pool.Give(Filled(2 * kMiB));
  loop.Sync();
  loop.Advance(4s);
  EXPECT_GT(pool.kept(), 0u);
  // A read in between starts the quiet period again.
  pool.Give(pool.Take(kMiB));
  loop.Sync();
  loop.Advance(4s);
  EXPECT_GT(pool.kept(), 0u);
  loop.Advance(1s);
  EXPECT_EQ(pool.kept(), 0u);

  // And again for the next busy spell.
  pool.Give(Filled(2 * kMiB));
  loop.Sync();
  EXPECT_GT(pool.kept(), 0u);
  loop.Advance(5s);
  EXPECT_EQ(pool.kept(), 0u);
}

}  // namespace
}  // namespace bc::farm
