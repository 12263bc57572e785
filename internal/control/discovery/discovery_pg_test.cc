// The discovery routes through the real route table and guards, with scans
// that the fixture controls (the scanner itself is tested in
// internal/discovery against hosts in network namespaces).
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "control/testing/api_fixture.h"
#include "discovery/runner.h"

namespace bc::control {

namespace bhttp = boost::beast::http;

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// A scan that holds until released and then finds `hosts`.
struct HeldScans {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::vector<discovery::ScanConfig> seen;  // as the scanner applies them
  std::vector<discovery::DiscoveredDevice> hosts;

  StatusOr<std::vector<discovery::DiscoveredDevice>> Run(const Context& ctx,
                                                         const discovery::ScanConfig& cfg) {
    // Registered before taking the lock: on a context that has already
    // ended the callback runs at once, on this thread.
    auto hook = ctx.OnCancel([this] {
      std::lock_guard g(mu);
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    seen.push_back(discovery::Scanner(cfg).config());
    cv.notify_all();
    cv.wait(lk, [&] { return released || ctx.Done(); });
    return hosts;
  }
};

class DiscoveryAPITest : public testing::APITest {
 protected:
  ServerOptions Options() override {
    ServerOptions o;
    o.discovery.route_probe = "not-an-address";
    o.discovery.scan = [this](const Context& ctx, const discovery::ScanConfig& cfg) {
      return scans_.Run(ctx, cfg);
    };
    return o;
  }

  // The server's running scans end before the scans they run.
  void TearDown() override {
    server_.reset();
    testing::APITest::TearDown();
  }

  void Release() {
    std::lock_guard lk(scans_.mu);
    scans_.released = true;
    scans_.cv.notify_all();
  }

  testing::Answer Post(const std::string& path, const json& body,
                       const std::string& token = "") {
    return Do(bhttp::verb::post, path, body.dump(), token);
  }

  // Polls the job until it leaves "running"; its last object.
  json WaitJob(const std::string& id) {
    for (int i = 0; i < 6000; ++i) {
      auto a = Get("/api/v2/discovery/jobs/" + id);
      EXPECT_EQ(a.status, 200) << a.body;
      json j = a.Json();
      if (j.value("status", "") != "running") return j;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "job " << id << " still running";
    return {};
  }

  static discovery::DiscoveredDevice Host(const std::string& ip) {
    discovery::DiscoveredDevice d;
    d.ip = ip;
    d.device_type = "unknown";
    d.services = {"ping", "http"};
    d.latency_ms = 1;
    d.community = "lab-secret";
    return d;
  }

  HeldScans scans_;
};

TEST_F(DiscoveryAPITest, ScanRefusesBadRequestsBeforeStartingAnything) {
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {R"({"community":"public"})", "network is required"},
      {R"({"network":"10.0.0.0"})", R"(invalid CIDR "10.0.0.0")"},
      {R"({"network":"fd00::/120"})", "IPv6 ranges are not supported — scan an IPv4 CIDR"},
      {R"({"network":"10.0.0.0/15"})",
       "network too large — use a /16 or smaller (at most 65,536 addresses)"},
      {R"({"network":"127.0.0.0/24"})",
       "127.0.0.0/24 is a loopback range — this-network, loopback, link-local, multicast and "
       "limited-broadcast ranges are scanned only when BRINDLECOT_DISCOVERY_ALLOW_LOCAL is \"true\""},
      {R"({"network":"0.0.0.0/16"})", "0.0.0.0/16 is a this-network range"},
      {R"({"network":"255.255.255.255/32"})", "255.255.255.255/32 is a limited-broadcast range"},
      {R"({"network":"192.0.2.0/28","timeout_ms":"fast"})",
       "invalid request body: timeout_ms must be a whole number or null"},
      {R"({"network":"192.0.2.0/28","workers":2.5})",
       "invalid request body: workers must be a whole number or null"},
      {R"({"network":5})", "invalid request body: network must be a string"},
  };
  for (const auto& c : cases) {
    auto a = Do(bhttp::verb::post, "/api/v2/discovery/scan", c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_NE(a.Json().value("error", "").find(c.error), std::string::npos)
        << c.body << ": " << a.body;
  }
  EXPECT_EQ(Do(bhttp::verb::post, "/api/v2/discovery/scan", "{").status, 400);
  EXPECT_EQ(Count("SELECT count(*) FROM discovery_jobs"), 0);
  EXPECT_TRUE(scans_.seen.empty());
  // Viewers do not scan.
  EXPECT_EQ(Post("/api/v2/discovery/scan", {{"network", "192.0.2.0/28"}},
                 Token(tenant_a_, kRoleViewer))
                .status,
            403);
}

TEST_F(DiscoveryAPITest, OneScanPerTenantAndTheJobObject) {
  scans_.hosts = {Host("192.0.2.1"), Host("192.0.2.2")};
  // Host bits are allowed; settings of 0 or less take the defaults.
  auto first = Post("/api/v2/discovery/scan",
                    {{"network", "192.0.2.9/28"}, {"timeout_ms", -5}, {"workers", 0}});
  ASSERT_EQ(first.status, 202) << first.body;
  const std::string id = first.Json().value("job_id", "");
  EXPECT_EQ(first.Json(), (json{{"job_id", id}, {"status", "running"}}));

  auto second = Post("/api/v2/discovery/scan", {{"network", "192.0.2.0/28"}});
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.Json().value("error", ""),
            "a discovery scan is already running for this tenant — wait for it to finish");
  EXPECT_EQ(Post("/api/v2/discovery/scan", {{"network", "192.0.2.0/28"}}, token_b_).status, 202);

  auto running = Get("/api/v2/discovery/jobs/" + id);
  ASSERT_EQ(running.status, 200);
  EXPECT_FALSE(running.Json().contains("devices"));
  EXPECT_FALSE(running.Json().contains("count"));
  EXPECT_EQ(running.Json().value("cidr", ""), "192.0.2.9/28");

  Release();
  json done = WaitJob(id);
  EXPECT_EQ(done.value("status", ""), "complete");
  EXPECT_EQ(done.value("count", -1), 2);
  ASSERT_TRUE(done["devices"].is_array());
  EXPECT_FALSE(done["devices"][0].contains("community"));  // never answered
  EXPECT_EQ(done["devices"][0].value("ip", ""), "192.0.2.1");
  {
    std::lock_guard lk(scans_.mu);
    ASSERT_FALSE(scans_.seen.empty());
    EXPECT_EQ(scans_.seen[0].timeout, 2000ms);
    EXPECT_EQ(scans_.seen[0].workers, 64);
    EXPECT_EQ(scans_.seen[0].community, "public");
  }

  // Once the job has ended, the tenant scans again.
  int status = 409;
  for (int i = 0; i < 6000 && status == 409; ++i) {
    status = Post("/api/v2/discovery/scan", {{"network", "192.0.2.0/28"}}).status;
    if (status == 409) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status, 202);

  for (const auto& path : {"/api/v2/discovery/jobs/not-a-uuid",
                           "/api/v2/discovery/jobs/00000000-0000-0000-0000-000000000000"}) {
    auto a = Get(path);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.Json(), (json{{"error", "job not found"}}));
  }
  EXPECT_EQ(Get("/api/v2/discovery/jobs/" + id, token_b_).status, 404);
}

TEST_F(DiscoveryAPITest, Adopt) {
  scans_.hosts = {Host("192.0.2.1"), Host("192.0.2.2")};
  auto started = Post("/api/v2/discovery/scan", {{"network", "192.0.2.0/28"}});
  ASSERT_EQ(started.status, 202);
  const std::string id = started.Json().value("job_id", "");

  auto early = Post("/api/v2/discovery/adopt", {{"job_id", id}});
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.Json(), (json{{"error", "job is not complete"}}));
  Release();
  WaitJob(id);

  struct Refusal {
    json body;
    std::string token;
    int status;
    std::string error;
  };
  const Refusal refusals[] = {
      {json{{"device_ips", json::array()}}, "", 400, "job_id is required"},
      {json{{"job_id", id}, {"device_ips", "192.0.2.1"}}, "", 400,
       "invalid request body: device_ips must be a list of strings without NUL characters"},
      {json{{"job_id", id}}, token_b_, 404, "job not found"},
      {json{{"job_id", id}, {"group_id", "00000000-0000-0000-0000-000000000000"}}, "", 400,
       "group_id does not belong to this tenant"},
  };
  for (const auto& r : refusals) {
    auto a = Post("/api/v2/discovery/adopt", r.body, r.token);
    EXPECT_EQ(a.status, r.status) << r.body.dump();
    EXPECT_NE(a.Json().value("error", "").find(r.error), std::string::npos) << a.body;
  }

  auto none = Post("/api/v2/discovery/adopt", {{"job_id", id}, {"device_ips", {"192.0.2.99"}}});
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.Json(), (json{{"created", 0}, {"devices", nullptr}, {"skipped", 0}}));

  auto one = Post("/api/v2/discovery/adopt",
                  {{"job_id", id}, {"device_ips", {"192.0.2.2"}}, {"create_sensors", false}});
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.Json().value("created", -1), 1);
  EXPECT_TRUE(one.Json()["devices"][0]["sensor_ids"].is_null());

  auto all = Post("/api/v2/discovery/adopt", {{"job_id", id}, {"device_ips", json::array()}});
  ASSERT_EQ(all.status, 200) << all.body;
  json j = all.Json();
  EXPECT_EQ(j.value("created", -1), 1);
  EXPECT_EQ(j.value("skipped", -1), 1);
  ASSERT_EQ(j["devices"].size(), 2u);
  EXPECT_EQ(j["devices"][0].value("ip", ""), "192.0.2.1");
  EXPECT_EQ(j["devices"][0]["sensor_ids"].size(), 2u);  // Ping and HTTP, each with its rule
  EXPECT_TRUE(j["devices"][1].value("skipped", false));
  EXPECT_EQ(Count("SELECT count(*) FROM alert_rules_v2"), 2);
}

TEST_F(DiscoveryAPITest, SuggestSubnetAnswersAnEmptyGuessOnAnyError) {
  auto a = Get("/api/v2/discovery/suggest-subnet");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Json(), (json{{"cidr", ""}, {"guess", true}}));
}

}  // namespace
}  // namespace bc::control
