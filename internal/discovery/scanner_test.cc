#include "discovery/scanner.h"

#include <condition_variable>
#include <mutex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/fieldcrypt.h"
#include "discovery/jobs.h"

namespace bc::discovery {
namespace {

using namespace std::chrono_literals;
using ::testing::UnorderedElementsAre;

TEST(ScannerTest, DefaultsAndClamps) {
  struct Case {
    std::chrono::milliseconds timeout;
    int workers;
    std::chrono::milliseconds want_timeout;
    int want_workers;
  };
  const Case cases[] = {
      {-5ms, 0, 2000ms, 64},
      {0ms, -1, 2000ms, 64},
      {1ms, 1, 100ms, 1},
      {750ms, 300, 750ms, 300},
      {3600000ms, 1000000, 30000ms, 1024},
  };
  for (const auto& c : cases) {
    Scanner s(ScanConfig{"10.0.0.0/30", c.timeout, c.workers, ""});
    EXPECT_EQ(s.config().timeout, c.want_timeout) << c.timeout.count();
    EXPECT_EQ(s.config().workers, c.want_workers) << c.workers;
    EXPECT_EQ(s.config().community, "public");
  }
  EXPECT_EQ(Scanner(ScanConfig{"10.0.0.0/30", 0ms, 0, "private"}).config().community, "private");
}

TEST(ScannerTest, RefusedRangeFailsBeforeAnyProbe) {
  int probes = 0;
  auto probe = [&](const Context&, const std::string&, const ScanConfig&) {
    ++probes;
    return std::optional<DiscoveredDevice>();
  };
  auto r = Scanner(ScanConfig{"10.0.0.0/8"}, probe).Scan(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "discovery: enumerate IPs: network too large — use a /16 or smaller (at most 65,536 "
            "addresses)");
  r = Scanner(ScanConfig{"127.0.0.0/30"}, probe).Scan(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrLocalRange()));
  EXPECT_EQ(probes, 0);
  ScanConfig allowed{"127.0.0.0/30"};
  allowed.local = LocalRanges::kAllow;
  EXPECT_TRUE(Scanner(allowed, probe).Scan(Context::Background()));
  EXPECT_EQ(probes, 2);
}

TEST(ScannerTest, CancelledBeforeTheFirstAddressFindsNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  int probes = 0;
  auto r = Scanner(ScanConfig{"10.0.0.0/24"},
                   [&](const Context&, const std::string&, const ScanConfig&) {
                     ++probes;
                     return std::optional<DiscoveredDevice>(DiscoveredDevice{});
                   })
               .Scan(ctx);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(probes, 0);
}

// Each probe holds until `workers` probes run at once; the largest number
// seen running together must then be exactly `workers`.
TEST(ScannerTest, ProbesRunConcurrentlyUpToWorkers) {
  constexpr int kWorkers = 3;
  std::mutex mu;
  std::condition_variable cv;
  int active = 0, most = 0, started = 0;
  std::set<std::string> probed;
  auto probe = [&](const Context&, const std::string& ip,
                   const ScanConfig& cfg) -> std::optional<DiscoveredDevice> {
    std::unique_lock lk(mu);
    probed.insert(ip);
    ++active;
    most = std::max(most, active);
    if (++started <= kWorkers) {
      cv.notify_all();
      EXPECT_TRUE(cv.wait_for(lk, 30s, [&] { return started >= kWorkers; }));
    }
    --active;
    if (ip.ends_with(".3") || ip.ends_with(".9")) {
      DiscoveredDevice d;
      d.ip = ip;
      d.community = cfg.community;
      return d;
    }
    return std::nullopt;
  };
  auto r = Scanner(ScanConfig{"192.0.2.0/28", 0ms, kWorkers, ""}, probe).Scan(Context::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(most, kWorkers);
  EXPECT_EQ(probed.size(), 14u);  // .1 to .14
  ASSERT_EQ(r->size(), 2u);
  std::set<std::string> ips = {(*r)[0].ip, (*r)[1].ip};
  EXPECT_EQ(ips, (std::set<std::string>{"192.0.2.3", "192.0.2.9"}));
  EXPECT_EQ((*r)[0].community, "public");
}

// A context that ends part-way stops handing out addresses; what was found
// stays.
TEST(ScannerTest, ContextEndingPartWayKeepsWhatWasFound) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int probes = 0;
  auto probe = [&](const Context&, const std::string& ip,
                   const ScanConfig&) -> std::optional<DiscoveredDevice> {
    if (++probes == 3) cancel();
    DiscoveredDevice d;
    d.ip = ip;
    return d;
  };
  auto r = Scanner(ScanConfig{"192.0.2.0/24", 0ms, 1, ""}, probe).Scan(ctx);
  ASSERT_TRUE(r);
  EXPECT_EQ(probes, 3);
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ(r->back().ip, "192.0.2.3");
}

class ResultsTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv(crypto::kKeyEnv, "0123456789abcdef0123456789abcdef", 1); }
  void TearDown() override { unsetenv(crypto::kKeyEnv); }

  static DiscoveredDevice Full() {
    DiscoveredDevice d;
    d.ip = "192.0.2.5";
    d.hostname = "web1.lab.test.";
    d.sys_descr = "Linux web1";
    d.sys_name = "web1";
    d.sys_oid = ".1.3.6.1.4.1.8072.3.2.10";
    d.device_type = "server";
    d.services = {"snmp", "ping", "http"};
    d.latency_ms = 3;
    d.community = "s3cret";
    return d;
  }
};

TEST_F(ResultsTest, DeviceJsonMembersInOrderEmptyOnesLeftOut) {
  EXPECT_EQ(DevicesJson({Full()}),
            R"([{"ip":"192.0.2.5","hostname":"web1.lab.test.","sys_descr":"Linux web1",)"
            R"("sys_name":"web1","sys_oid":".1.3.6.1.4.1.8072.3.2.10","device_type":"server",)"
            R"("services":["snmp","ping","http"],"latency_ms":3,"community":"s3cret"}])");
  DiscoveredDevice bare;
  bare.ip = "192.0.2.6";
  bare.device_type = "unknown";
  EXPECT_EQ(DevicesJson({bare}),
            R"([{"ip":"192.0.2.6","device_type":"unknown","services":[],"latency_ms":0}])");
  auto back = ParseDevices(DevicesJson({Full(), bare}));
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, (std::vector<DiscoveredDevice>{Full(), bare}));
}

// The job row never holds the community in the clear; the status answer
// leaves it out; adoption gets it back.
TEST_F(ResultsTest, StoredCommunityIsSealed) {
  auto sealed = SealResults({Full()});
  ASSERT_TRUE(sealed) << sealed.error().Message();
  EXPECT_EQ(sealed->find("s3cret"), std::string::npos);
  auto open = ReadResults(*sealed, Communities::kOpen);
  ASSERT_TRUE(open && *open);
  EXPECT_EQ((**open)[0], Full());
  auto dropped = ReadResults(*sealed, Communities::kDrop);
  ASSERT_TRUE(dropped && *dropped);
  EXPECT_EQ((**dropped)[0].community, "");

  EXPECT_EQ(*SealResults({}), "null");
  unsetenv(crypto::kKeyEnv);
  EXPECT_FALSE(ReadResults(*sealed, Communities::kOpen));
  EXPECT_FALSE(SealResults({Full()}));
}

TEST_F(ResultsTest, JobObject) {
  db::DiscoveryJob job;
  job.status = "running";
  job.created_at = *ParseRFC3339("2024-05-01T10:00:00Z");
  job.updated_at = *ParseRFC3339("2024-05-01T10:00:01.5Z");
  job.cidr = "192.0.2.0/28";
  EXPECT_EQ(JobJson("J", job),
            R"({"cidr":"192.0.2.0/28","created_at":"2024-05-01T10:00:00Z","job_id":"J",)"
            R"("status":"running","updated_at":"2024-05-01T10:00:01.5Z"})");

  job.status = "complete";
  job.results.bytes = "null";
  job.cidr.reset();
  EXPECT_EQ(JobJson("J", job),
            R"({"count":0,"created_at":"2024-05-01T10:00:00Z","devices":null,"job_id":"J",)"
            R"("status":"complete","updated_at":"2024-05-01T10:00:01.5Z"})");

  job.results.bytes = *SealResults({Full()});
  job.error_msg = "partial";
  auto text = JobJson("J", job);
  EXPECT_EQ(text.find("community"), std::string::npos);
  EXPECT_NE(text.find(R"("count":1,)"), std::string::npos);
  EXPECT_NE(text.find(R"("error":"partial","job_id")"), std::string::npos);

  job.results.bytes = R"({"not":"a list"})";
  text = JobJson("J", job);
  EXPECT_EQ(text.find("devices"), std::string::npos);
  EXPECT_EQ(text.find("count"), std::string::npos);
}

TEST(AdoptAnswerTest, Json) {
  EXPECT_EQ(AdoptAnswerJson({}), R"({"created":0,"devices":null,"skipped":0})");
  AdoptAnswer a;
  a.created = 1;
  a.skipped = 1;
  a.devices = {{"192.0.2.1", "d1", {"s1", "s2"}, false}, {"192.0.2.2", "d2", {}, true}};
  EXPECT_EQ(AdoptAnswerJson(a),
            R"({"created":1,"devices":[{"ip":"192.0.2.1","device_id":"d1","sensor_ids":["s1","s2"],)"
            R"("skipped":false},{"ip":"192.0.2.2","device_id":"d2","sensor_ids":null,"skipped":true}],)"
            R"("skipped":1})");
}

}  // namespace
}  // namespace bc::discovery
