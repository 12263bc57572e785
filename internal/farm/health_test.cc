// The health checker against stand-in control servers on loopback.
#include "farm/health.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

#include "base/testing/log_capture.h"
#include "base/testing/manual_loop.h"
#include "farm/testing/fake_control.h"

namespace bc::farm {
namespace {

using nlohmann::json;
using testing::FakeControl;

json JsonOf(const NodeStatus& s) {
  JsonWriter w;
  WriteJson(w, s);
  return json::parse(w.Take());
}

TEST(FarmHealth, OneProbePerNodeJudgedByTheStatusCodeOnly) {
  FakeControl ok([](const FakeControl::Seen&, http::Response& res) {
    res.JSONText(200, R"({"status":"degraded"})");  // only the code counts
  });
  FakeControl busy([](const FakeControl::Seen&, http::Response& res) { res.Error(503, "busy"); });
  std::vector<ControlNode> nodes = {
      {"ok", "OK", ok.URL(), "key-ok"},
      {"busy", "Busy", busy.URL(), ""},
      {"dead", "Dead", "http://127.0.0.1:9", ""},  // nothing listens there
      {"bad", "Bad", "not a url", ""},
  };
  AsioLoop loop;
  WorkerPool pool(4, 0, "health-test");
  HealthChecker hc(nodes, loop, pool);

  for (const auto& s : hc.Statuses()) {
    EXPECT_EQ(JsonOf(s), json({{"node", {{"id", s.node.id}, {"name", s.node.name}, {"url", s.node.url}}},
                               {"healthy", false},
                               {"latency_ms", 0},
                               {"last_check", "0001-01-01T00:00:00Z"},
                               {"error", "not yet checked"}}));
  }
  EXPECT_TRUE(hc.HealthyNodes().empty());

  bc::testing::LogCapture log;
  hc.CheckAll();
  auto st = hc.Statuses();
  ASSERT_EQ(st.size(), 4u);
  EXPECT_TRUE(st[0].healthy);
  EXPECT_EQ(st[0].error, "");
  EXPECT_FALSE(JsonOf(st[0]).contains("error"));
  EXPECT_FALSE(JsonOf(st[0])["node"].contains("api_key"));
  EXPECT_FALSE(st[1].healthy);
  EXPECT_EQ(st[1].error, "HTTP 503");
  EXPECT_FALSE(st[2].healthy);
  EXPECT_FALSE(st[2].error.empty());
  EXPECT_FALSE(st[3].healthy);
  EXPECT_EQ(st[3].latency.count(), 0);
  EXPECT_NE(st[3].error, "not yet checked");
  for (const auto& s : st) EXPECT_NE(JsonOf(s)["last_check"], "0001-01-01T00:00:00Z") << s.node.id;

  // The key travels as the control secret; a node without one sends none.
  ASSERT_EQ(ok.seen().size(), 1u);
  EXPECT_EQ(ok.seen()[0].target, "/health");
  EXPECT_EQ(ok.seen()[0].Header("X-Control-Secret"), "key-ok");
  ASSERT_EQ(busy.seen().size(), 1u);
  EXPECT_FALSE(busy.seen()[0].Has("X-Control-Secret"));

  // Only the transport failure is logged.
  EXPECT_EQ(log.Count("farm: health check "), 1u);
  EXPECT_TRUE(log.Contains("farm: health check dead (http://127.0.0.1:9/health): "));

  auto healthy = hc.HealthyNodes();
  ASSERT_EQ(healthy.size(), 1u);
  EXPECT_EQ(healthy[0].id, "ok");
}

TEST(FarmHealth, NodesSharingAnIdShareTheirEntry) {
  FakeControl ok([](const FakeControl::Seen&, http::Response& res) { res.JSONText(200, "{}"); });
  std::vector<ControlNode> nodes = {{"twin", "Up", ok.URL(), ""}, {"twin", "Down", "http://127.0.0.1:9", ""}};
  AsioLoop loop;
  WorkerPool pool(2, 0, "health-test");
  HealthChecker hc(nodes, loop, pool);
  hc.CheckAll();
  auto st = hc.Statuses();
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0].node.name, st[1].node.name);
  EXPECT_EQ(st[0].healthy, st[1].healthy);
  EXPECT_EQ(hc.HealthyNodes().size(), st[0].healthy ? 2u : 0u);
}

// A first pass on Start, then one every 30 seconds until the context ends.
TEST(FarmHealth, PeriodicPassesUntilCancelled) {
  using namespace std::chrono_literals;
  FakeControl ok([](const FakeControl::Seen&, http::Response& res) { res.JSONText(200, "{}"); });
  bc::testing::ManualLoop loop;
  WorkerPool pool(2, 0, "health-test");
  HealthChecker hc({{"ok", "OK", ok.URL(), ""}}, loop, pool);
  std::mutex mu;
  std::condition_variable cv;
  int passes = 0;
  hc.OnPass([&] {
    std::lock_guard lk(mu);
    ++passes;
    cv.notify_all();
  });
  auto [ctx, cancel] = WithCancel(Context::Background());
  hc.Start(ctx);
  EXPECT_EQ(ok.seen().size(), 1u);  // the first pass, waited for
  EXPECT_TRUE(hc.Statuses()[0].healthy);
  loop.Sync();
  for (int want = 1; want <= 2; ++want) {
    loop.Advance(30s);
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return passes == want; }));
    lk.unlock();
    loop.Sync();  // the next tick is armed
  }
  EXPECT_EQ(ok.seen().size(), 3u);
  cancel();
  loop.Sync();
  loop.Advance(5min);
  EXPECT_EQ(ok.seen().size(), 3u);
}

TEST(FarmHealth, NoNodesNoWork) {
  AsioLoop loop;
  WorkerPool pool(1, 0, "health-test");
  HealthChecker hc({}, loop, pool);
  hc.CheckAll();
  EXPECT_TRUE(hc.Statuses().empty());
  EXPECT_TRUE(hc.HealthyNodes().empty());
}

TEST(FarmHealth, LatencyIsCutToWholeMilliseconds) {
  using namespace std::chrono_literals;
  for (auto [latency, want] : {std::pair{1900us, 1}, std::pair{999us, 0}, std::pair{std::chrono::microseconds(12ms), 12}}) {
    NodeStatus s;
    s.latency = latency;
    s.healthy = true;
    EXPECT_EQ(JsonOf(s)["latency_ms"], want);
  }
}

}  // namespace
}  // namespace bc::farm
