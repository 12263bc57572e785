// Scans of hosts in the network namespaces of scripts/netns-discovery (the
// plan of addresses is in its header comment). Needs root; skips otherwise.
#include <algorithm>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/peer.h"
#include "db/discovery_jobs.h"
#include "db/store_fixture.h"
#include "discovery/runner.h"
#include "discovery/scanner.h"
#include "discovery/subnet.h"
#include "discovery/testing/netns.h"

namespace bc::discovery {
namespace {

using namespace std::chrono_literals;

DiscoveredDevice Expect(std::string ip, std::vector<std::string> services,
                        std::string type = "unknown") {
  DiscoveredDevice d;
  d.ip = std::move(ip);
  d.services = std::move(services);
  d.device_type = std::move(type);
  d.community = "public";
  return d;
}

// Silent, echo-only, SNMP and TCP hosts in one /28: exactly the hosts that
// answer the echo, each described by what it answered. The agent of .5
// knows only another community, so it does not count as SNMP-capable.
TEST(NetnsScanTest, MixedRange) {
  BC_REQUIRE_NETNS();
  StatusOr<std::vector<DiscoveredDevice>> found = Fail(Error::New("not run"));
  ASSERT_TRUE(testing::RunInNamespace("scan", [&] {
    found = Scanner(ScanConfig{"198.18.1.0/28"}).Scan(Context::Background());
  }));
  ASSERT_TRUE(found) << found.error().Message();
  std::sort(found->begin(), found->end(),
            [](const auto& a, const auto& b) { return a.ip < b.ip; });
  for (auto& d : *found) {
    EXPECT_GE(d.latency_ms, 0);
    EXPECT_LT(d.latency_ms, 2000);  // within the default time-out
    d.latency_ms = 0;
  }

  auto router = Expect("198.18.1.3", {"snmp", "ping", "ssh"}, "router");
  router.hostname = "core-rtr1.lab.test";
  router.sys_name = "core-rtr1";
  router.sys_descr = "Cisco IOS Software, C2960 Software (C2960-LANBASEK9-M), Version 15.0(2)SE";
  router.sys_oid = ".1.3.6.1.4.1.9.1.516";
  auto printer = Expect("198.18.1.4", {"snmp", "ping", "http"}, "printer");
  printer.sys_name = "printer-2";
  printer.sys_descr = "HP LaserJet 400 M401dn";
  printer.sys_oid = ".1.3.6.1.4.1.11.2.3.9.1";
  auto web = Expect("198.18.1.5", {"ping", "https"});
  web.hostname = "web1.lab.test";
  const std::vector<DiscoveredDevice> want = {
      Expect("198.18.1.2", {"ping"}), router, printer, web,
      Expect("198.18.1.6", {"ping", "telnet", "ftp", "smtp", "rdp"})};
  EXPECT_EQ(DevicesJson(*found), DevicesJson(want));
}

TEST(NetnsScanTest, SuggestSubnet) {
  BC_REQUIRE_NETNS();
  struct Case {
    const char* probe;
    std::string want;  // the suggestion's JSON, or the error text
  };
  const Case cases[] = {
      // lo and the interface that is down own the address too; neither counts.
      {"198.51.100.1", R"({"cidr":"10.77.0.0/26","interface":"bcdic0","ip":"10.77.0.5","guess":true})"},
      {"192.0.2.1", "suggest-subnet: no interface owns 10.88.0.1"},
      {"203.0.113.1",
       "suggest-subnet: probe route: dial udp 203.0.113.1:80: connect: network is unreachable"},
  };
  for (const auto& c : cases) {
    std::string got;
    auto st = testing::RunInNamespace("sub", [&] {
      auto s = SuggestSubnet(c.probe);
      got = s ? SuggestedSubnetJson(*s) : s.error().Message();
    });
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(got, c.want) << c.probe;
  }
}

class NetnsJobTest : public db::StoreTest {};

// A job cut by its time limit keeps the hosts found until then: .1 answers
// at once, the silent .2 would hold its only worker for 30 seconds.
TEST_F(NetnsJobTest, TimeLimitKeepsPartialResults) {
  BC_REQUIRE_NETNS();
  Settings opts;
  opts.time_limit = 3s;
  // The store stays reachable from the test's own namespace; the scan runs
  // in the scanner's.
  opts.scan = [](const Context& ctx, const ScanConfig& cfg) {
    StatusOr<std::vector<DiscoveredDevice>> r = Fail(Error::New("not run"));
    auto st = testing::RunInNamespace("scan", [&] { r = Scanner(cfg).Scan(ctx); });
    if (!st) return StatusOr<std::vector<DiscoveredDevice>>(Fail(st.error()));
    return r;
  };
  JobRunner runner(*db_, opts);
  auto id = runner.Start(ctx_, tenant_a_, ScanConfig{"198.18.2.0/30", 30000ms, 1, "public"});
  ASSERT_TRUE(id) << id.error().Message();
  StatusOr<db::DiscoveryJob> job = Fail(Error::New("not read"));
  for (int i = 0; i < 6000; ++i) {  // the job row leaves "running" when the job ends
    job = db::DiscoveryJobGet(*db_, ctx_, tenant_a_, *id);
    ASSERT_TRUE(job);
    if (job->status != db::kJobRunning) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(job->status, "complete");
  EXPECT_EQ(job->error_msg,
            "scan stopped at its time limit of 3s, the list is partial: context deadline exceeded");
  auto hosts = ReadResults(job->results.bytes, Communities::kOpen);
  ASSERT_TRUE(hosts && *hosts);
  ASSERT_EQ((*hosts)->size(), 1u);
  EXPECT_EQ((**hosts)[0].ip, "198.18.2.1");
  EXPECT_EQ((**hosts)[0].sys_name, "core-rtr1");
}

}  // namespace
}  // namespace bc::discovery
