#include "sensor/plugins/disk/disk.h"

#include <sys/mount.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/testing/peer.h"
#include "testing/peers.h"

namespace bc::plugins {
namespace {

sensor::Result Probe(const std::string& target, sensor::Params p) {
  auto r = disk::New()->Check(Context::Background(), target, p);
  EXPECT_TRUE(r.has_value());
  return *r;
}

TEST(DiskEvaluate, InclusiveThresholds) {
  struct Case {
    uint64_t total, free;
    double warn, crit;
    const char* status;
    double pct;
  } cases[] = {
      {10000, 1500, 80, 90, "warn", 85},   {10000, 1000, 80, 90, "crit", 90},
      {10000, 2001, 80, 90, "ok", 79.99},  {10000, 2000, 80, 90, "warn", 80},
      {0, 0, 80, 90, "ok", 0},             {10000, 3000, 95, 60, "crit", 70},
  };
  for (const auto& c : cases) {
    auto r = disk::Evaluate("/data", c.total, c.free, c.warn, c.crit);
    EXPECT_EQ(r.status, c.status) << c.pct;
    EXPECT_NEAR(r.value, c.pct, 1e-9);
    EXPECT_EQ(r.unit, "%");
    EXPECT_EQ(r.channels.at("used_pct"), r.value);
    EXPECT_EQ(r.channels.at("free_bytes"), c.free);
    EXPECT_EQ(r.channels.at("used_bytes"), c.total - c.free);
    EXPECT_EQ(r.channels.at("total_bytes"), c.total);
  }
  auto r = disk::Evaluate("/", 500'000'000'000, 75'000'000'000, 80, 90);
  EXPECT_EQ(r.message, "disk /: 85.0% used (75.0 GB free of 500.0 GB)");
}

TEST(Disk, PathsAndErrors) {
  auto r = Probe("", {});
  EXPECT_TRUE(r.message.starts_with("disk /: ")) << r.message;
  EXPECT_EQ(r.unit, "%");
  EXPECT_GT(r.channels.at("total_bytes"), 0);

  testing::TempDir dir;
  r = Probe("/", {{"path", "  " + dir.path() + " "}});
  EXPECT_TRUE(r.message.starts_with("disk " + dir.path() + ": ")) << r.message;
  r = Probe(dir.path(), {{"path", "   "}});
  EXPECT_TRUE(r.message.starts_with("disk " + dir.path() + ": ")) << r.message;

  r = Probe("", {{"path", "/no/such/dir"}});
  EXPECT_EQ(r.status, "unknown");
  EXPECT_EQ(r.message, R"(disk: usage("/no/such/dir"): statfs /no/such/dir: no such file or directory)");
  EXPECT_EQ(r.value, 0);
  EXPECT_TRUE(r.channels.empty());
}

// A 4 MiB tmpfs filled to known shares (needs the right to mount).
class DiskTmpfs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m") != 0)
      BC_ROOT_PEER_MISSING() << "cannot mount a tmpfs here (needs root)";
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  void Fill(size_t pages) {
    std::ofstream f(dir_.path() + "/fill", std::ios::binary | std::ios::trunc);
    std::string page(4096, 'x');
    for (size_t i = 0; i < pages; ++i) f << page;
  }
  testing::TempDir dir_;
  bool mounted_ = false;
};

TEST_F(DiskTmpfs, UsedShareAndStatus) {
  struct Case {
    size_t pages;
    sensor::Params params;
    const char* status;
  } cases[] = {
      {512, {}, "ok"},
      {870, {}, "warn"},
      {922, {}, "crit"},
      {512, {{"warn_pct", " 50 "}}, "warn"},
      {512, {{"warn_pct", "half"}}, "ok"},
      {880, {{"crit_pct", "8.5e1"}}, "crit"},
  };
  for (const auto& c : cases) {
    Fill(c.pages);
    auto p = c.params;
    p["path"] = dir_.path();
    auto r = Probe("", p);
    double pct = c.pages * 100.0 / 1024;
    EXPECT_EQ(r.status, c.status) << c.pages;
    EXPECT_NEAR(r.value, pct, 1e-9);
    EXPECT_EQ(r.channels.at("total_bytes"), 4 * 1024 * 1024);
    EXPECT_EQ(r.channels.at("free_bytes"), (1024 - c.pages) * 4096.0);
    EXPECT_EQ(r.message, fmt::format("disk {}: {:.1f}% used ({:.1f} GB free of 0.0 GB)", dir_.path(), pct,
                                     (1024 - c.pages) * 4096.0 / 1e9));
  }
}

}  // namespace
}  // namespace bc::plugins
