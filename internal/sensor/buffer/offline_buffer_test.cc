#include "sensor/buffer/offline_buffer.h"

#include <limits>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storefile/test_util.h"

namespace bc::buffer {
namespace {

using models::MetricPoint;
using storefile::testing::ReadAll;
using storefile::testing::TempDir;

MetricPoint Point(std::string sensor, double v) {
  MetricPoint p;
  p.sensor_id = std::move(sensor);
  p.plugin = "ping";
  p.target = "10.0.0.1";
  p.value = v;
  p.unit = "ms";
  p.status = "ok";
  p.timestamp = Time::FromUnixNano(1'700'000'000'000'000'000);
  return p;
}

std::unique_ptr<OfflineBuffer> MustOpen(const std::string& path) {
  auto b = OfflineBuffer::Open(Context::Background(), path);
  EXPECT_TRUE(b) << b.error().Message();
  return b ? std::move(*b) : nullptr;
}

TEST(OfflineBuffer, KeysCountFromOneAndContinueAfterReopen) {
  TempDir dir;
  std::string path = dir.File("sensor.db.legacy");
  {
    auto b = MustOpen(path);
    ASSERT_TRUE(b);
    for (int i = 1; i <= 41; ++i) ASSERT_TRUE(b->Write({Point("s1", i)}));
  }
  {
    auto b = MustOpen(path);
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->Write({Point("s2", 42)}));
    ASSERT_TRUE(b->Close());
  }
  auto all = ReadAll(path, OfflineBuffer::kBucket);
  ASSERT_EQ(all.size(), 42u);
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].first, i + 1);
  // Each value is the JSON array of the points of one Write, target kept.
  auto last = nlohmann::json::parse(all.back().second);
  ASSERT_TRUE(last.is_array());
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0]["sensor_id"], "s2");
  EXPECT_EQ(last[0]["target"], "10.0.0.1");
  EXPECT_EQ(last[0]["unit"], "ms");
  EXPECT_EQ(last[0]["value"], 42);
}

TEST(OfflineBuffer, UnencodablePointWritesNothing) {
  TempDir dir;
  std::string path = dir.File("l.db");
  auto b = MustOpen(path);
  ASSERT_TRUE(b);
  auto st = b->Write({Point("s1", std::numeric_limits<double>::quiet_NaN())});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "buffer marshal: json: unsupported value: NaN");
  ASSERT_TRUE(b->Write({Point("s1", 1)}));
  ASSERT_TRUE(b->Close());
  auto all = ReadAll(path, OfflineBuffer::kBucket);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].first, 1u);
}

TEST(OfflineBuffer, ConcurrentWritesGetTheirOwnKeys) {
  TempDir dir;
  std::string path = dir.File("l.db");
  auto b = MustOpen(path);
  ASSERT_TRUE(b);
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(b->Write({Point("s" + std::to_string(t), i)}));
      }
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_TRUE(b->Close());
  auto all = ReadAll(path, OfflineBuffer::kBucket);
  ASSERT_EQ(all.size(), size_t{kThreads * kEach});
  std::set<uint64_t> keys;
  for (const auto& [k, v] : all) keys.insert(k);
  EXPECT_EQ(keys.size(), all.size());
  EXPECT_EQ(*keys.begin(), 1u);
  EXPECT_EQ(*keys.rbegin(), uint64_t{kThreads * kEach});
}

TEST(OfflineBuffer, OpenFailures) {
  TempDir dir;
  std::string bad = dir.File("missing/l.db");
  auto b = OfflineBuffer::Open(Context::Background(), bad);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Message().starts_with("buffer open " + bad + ": ")) << b.error().Message();

  // A file owned by another handle: Open waits until its context ends.
  std::string path = dir.File("l.db");
  auto first = MustOpen(path);
  ASSERT_TRUE(first);
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto second = OfflineBuffer::Open(ctx, path);
  cancel();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrDeadlineExceeded())) << second.error().Message();
}

TEST(OfflineBuffer, WriteAfterCloseFails) {
  TempDir dir;
  auto b = MustOpen(dir.File("l.db"));
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->Close());
  ASSERT_TRUE(b->Close());
  auto st = b->Write({Point("s", 1)});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(storefile::ErrClosed()));
}

}  // namespace
}  // namespace bc::buffer
