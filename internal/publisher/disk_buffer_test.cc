#include "publisher/disk_buffer.h"

#include <limits>

#include <gtest/gtest.h>

#include "storefile/test_util.h"

namespace bc::publisher {
namespace {

using storefile::testing::PutRaw;
using storefile::testing::ReadAll;
using storefile::testing::TempDir;

MetricMessage Msg(int i) {
  MetricMessage m;
  m.sensor_id = "sensor-0001";
  m.plugin = "ping";
  m.status = "ok";
  m.value = 1000 + i;  // same length for every i below 9000
  m.unit = "ms";
  m.timestamp = Time::FromUnixNano(1'700'000'000'000'000'000);
  return m;
}

std::unique_ptr<DiskBuffer> MustOpen(const std::string& path, int64_t cap = 0) {
  auto b = DiskBuffer::Open(Context::Background(), path, cap);
  EXPECT_TRUE(b) << b.error().Message();
  return b ? std::move(*b) : nullptr;
}

std::vector<uint64_t> Keys(const std::vector<DiskBuffer::Entry>& es) {
  std::vector<uint64_t> out;
  for (const auto& e : es) out.push_back(e.key);
  return out;
}

std::vector<uint64_t> Range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> out;
  for (uint64_t k = from; k <= to; ++k) out.push_back(k);
  return out;
}

TEST(DiskBuffer, KeysAreNeverReused) {
  TempDir dir;
  std::string path = dir.File("p.db");
  {
    auto b = MustOpen(path);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(b->Write(Msg(i)));
    auto batch = b->ReadBatch(10);
    ASSERT_TRUE(batch);
    EXPECT_EQ(Keys(*batch), Range(1, 3));
    ASSERT_TRUE(b->Delete(Keys(*batch)));
    ASSERT_TRUE(b->Write(Msg(3)));
    batch = b->ReadBatch(10);
    EXPECT_EQ(Keys(*batch), std::vector<uint64_t>{4});
    ASSERT_TRUE(b->Delete({4, 99}));  // a key that is gone already is fine
  }
  auto b = MustOpen(path);
  ASSERT_TRUE(b->Write(Msg(4)));
  auto batch = b->ReadBatch(10);
  ASSERT_TRUE(batch);
  EXPECT_EQ(Keys(*batch), std::vector<uint64_t>{5});
  EXPECT_EQ(batch->at(0).msg.value, 1004);
}

TEST(DiskBuffer, ReadsOldestFirstInBatches) {
  TempDir dir;
  auto b = MustOpen(dir.File("p.db"));
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(b->Write(Msg(i)));
  auto batch = b->ReadBatch(100);
  ASSERT_TRUE(batch);
  EXPECT_EQ(Keys(*batch), Range(1, 100));
  EXPECT_EQ(batch->front().msg.value, 1000);
  EXPECT_EQ(batch->back().msg.value, 1099);
}

TEST(DiskBuffer, CapEvictsOldestBelowNinetyPercent) {
  TempDir dir;
  const auto len = static_cast<int64_t>(EncodeMessage(Msg(0))->size());
  // Ten values fill the cap; the eleventh write evicts down to below 9 of
  // them (the 90 % mark), so the two oldest go.
  auto b = MustOpen(dir.File("p.db"), 10 * len);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(b->Write(Msg(i)));
  EXPECT_EQ(Keys(*b->ReadBatch(100)), Range(1, 10));
  ASSERT_TRUE(b->Write(Msg(10)));
  EXPECT_EQ(Keys(*b->ReadBatch(100)), Range(3, 11));
  // Below the cap nothing is evicted.
  ASSERT_TRUE(b->Write(Msg(11)));
  EXPECT_EQ(Keys(*b->ReadBatch(100)), Range(3, 12));
  ASSERT_TRUE(b->Write(Msg(12)));
  EXPECT_EQ(Keys(*b->ReadBatch(100)), Range(5, 13));
}

TEST(DiskBuffer, CapCountsWhatDeletesAndReopensLeave) {
  TempDir dir;
  const auto len = static_cast<int64_t>(EncodeMessage(Msg(0))->size());
  {
    auto b = MustOpen(dir.File("p.db"), 10 * len);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(b->Write(Msg(i)));
    // Replayed entries free their room: writing four more evicts nothing.
    ASSERT_TRUE(b->Delete(Range(1, 4)));
    for (int i = 10; i < 14; ++i) ASSERT_TRUE(b->Write(Msg(i)));
    EXPECT_EQ(Keys(*b->ReadBatch(100)), Range(5, 14));
  }
  // A reopened buffer finds the stored size again: full, so the next write
  // evicts the two oldest.
  auto b = MustOpen(dir.File("p.db"), 10 * len);
  ASSERT_TRUE(b->Write(Msg(14)));
  EXPECT_EQ(Keys(*b->ReadBatch(100)), Range(7, 15));
}

TEST(DiskBuffer, UndecodableEntriesAreSkippedAndStay) {
  TempDir dir;
  std::string path = dir.File("p.db");
  {
    auto b = MustOpen(path);
    ASSERT_TRUE(b->Write(Msg(1)));
    ASSERT_TRUE(b->Write(Msg(2)));
  }
  PutRaw(path, DiskBuffer::kBucket, 3, "not a record");
  {
    auto b = MustOpen(path);
    ASSERT_TRUE(b->Write(Msg(4)));
    auto batch = b->ReadBatch(2);
    ASSERT_TRUE(batch);
    EXPECT_EQ(Keys(*batch), (std::vector<uint64_t>{1, 2}));
    batch = b->ReadBatch(10);
    EXPECT_EQ(Keys(*batch), (std::vector<uint64_t>{1, 2, 4}));
    ASSERT_TRUE(b->Delete(Keys(*batch)));
    EXPECT_TRUE(b->ReadBatch(10)->empty());
  }
  auto raw = ReadAll(path, DiskBuffer::kBucket);
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0].first, 3u);
}

TEST(DiskBuffer, FailedWritesChangeNothing) {
  TempDir dir;
  std::string path = dir.File("p.db");
  auto b = MustOpen(path);
  MetricMessage bad = Msg(0);
  bad.value = std::numeric_limits<double>::quiet_NaN();
  auto st = b->Write(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "buffer marshal: json: unsupported value: NaN");
  EXPECT_TRUE(b->ReadBatch(10)->empty());

  ASSERT_TRUE(b->Close());
  EXPECT_TRUE(b->Write(Msg(1)).error().Is(storefile::ErrClosed()));
  EXPECT_TRUE(b->ReadBatch(1).error().Is(storefile::ErrClosed()));
  EXPECT_TRUE(b->Delete({1}).error().Is(storefile::ErrClosed()));
}

TEST(DiskBuffer, SecondOwnerWaits) {
  TempDir dir;
  std::string path = dir.File("p.db");
  auto first = MustOpen(path);
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(150));
  auto second = DiskBuffer::Open(ctx, path, 0);
  cancel();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Message().starts_with("buffer open " + path + ": "));
  EXPECT_TRUE(second.error().Is(ErrDeadlineExceeded()));
}

}  // namespace
}  // namespace bc::publisher
