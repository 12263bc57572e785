#include "sensor/configsync/http_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>

#include "base/log.h"
#include "sensor/testing/http_server.h"

namespace bc::configsync {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

using TestServer = sensor::testing::HTTPServer;

TEST(HTTPSource, ReadsTheCheckListOfItsNode) {
  TestServer srv([](const TestServer::Seen&) {
    return TestServer::Reply{200, R"([
      {"device_id":"d1","sensor_id":"s1","plugin_name":"ping","target":"10.0.0.1",
       "params":{"count":"2","timeout_ms":"900"},"interval_seconds":30,"extra":[1,2]},
      {"sensor_id":"s2","plugin_name":"tcp","target":"::1","params":null},
      {"sensor_id":"","plugin_name":"dns"}
    ])"};
  });
  HTTPSource src(srv.URL(), "k-123", "node-1");
  auto list = src.Fetch(Context::Background());
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->size(), 3u);
  const auto& a = (*list)[0];
  EXPECT_EQ(a.sensor_id, "s1");
  EXPECT_EQ(a.plugin, "ping");
  EXPECT_EQ(a.target, "10.0.0.1");
  EXPECT_EQ(a.params, (sensor::Params{{"count", "2"}, {"timeout_ms", "900"}}));
  EXPECT_EQ(a.interval, 30s);
  EXPECT_EQ(a.timeout, 0s);
  const auto& b = (*list)[1];
  EXPECT_TRUE(b.params.empty());
  EXPECT_EQ(b.interval, 0s);
  EXPECT_EQ((*list)[2].sensor_id, "");

  auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/sensors?sensor_node_id=node-1");
  EXPECT_EQ(seen[0].api_key, "k-123");
}

TEST(HTTPSource, NoKeyMeansNoHeader) {
  TestServer srv([](const TestServer::Seen&) { return TestServer::Reply{200, "[]"}; });
  HTTPSource src(srv.URL(), "", "n");
  auto list = src.Fetch(Context::Background());
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
  EXPECT_FALSE(srv.seen().at(0).has_api_key);
}

TEST(HTTPSource, Failures) {
  struct Case {
    unsigned status;
    std::string body;
    std::string want;  // exact text, or prefix when ending in "*"
  };
  const Case cases[] = {
      {401, "", "auth error 401 from control (check CONTROL_API_KEY)"},
      {403, "{}", "auth error 403 from control (check CONTROL_API_KEY)"},
      {500, "[]", "unexpected status 500 from control"},
      {302, "", "unexpected status 302 from control"},
      {200, "{}", "decode response: *"},
      {200, "[{\"sensor_id\":1}]", "decode response: *"},
      {200, "[{\"sensor_id\":\"a\",\"params\":{\"port\":161}}]", "decode response: *"},
      {200, "[{\"sensor_id\":\"a\",\"interval_seconds\":1.5}]", "decode response: *"},
      {200, "[{\"sensor_id\":\"a\",\"interval_seconds\":\"60\"}]", "decode response: *"},
      {200, "[", "decode response: *"},
      // A hostile nesting is refused before any parser sees it.
      {200, "[{\"sensor_id\":\"a\",\"params\":" + std::string(100000, '[') + "}]",
       "decode response: JSON nested deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    TestServer srv([&](const TestServer::Seen&) { return TestServer::Reply{c.status, c.body}; });
    HTTPSource src(srv.URL(), "k", "n");
    auto list = src.Fetch(Context::Background());
    ASSERT_FALSE(list.has_value());
    const auto& msg = list.error().Message();
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(msg.starts_with(c.want.substr(0, c.want.size() - 1))) << msg;
    } else {
      EXPECT_EQ(msg, c.want);
    }
  }
}

TEST(HTTPSource, TransportFailureNamesTheURL) {
  // A port that was free a moment ago: nothing listens there.
  unsigned short port;
  {
    asio::io_context io;
    tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  HTTPSource src(base, "k", "n1");
  auto list = src.Fetch(Context::Background());
  ASSERT_FALSE(list.has_value());
  EXPECT_TRUE(list.error().Message().starts_with("GET " + base +
                                                 "/api/sensors?sensor_node_id=n1: "))
      << list.error().Message();
}

TEST(HTTPSource, EndsWhenItsContextEnds) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  TestServer srv([&](const TestServer::Seen&) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    return TestServer::Reply{200, "[]"};
  });
  HTTPSource src(srv.URL(), "k", "n");
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, c = cancel] {
    // Cancel once the server holds the request.
    while (srv.seen().empty()) std::this_thread::sleep_for(1ms);
    c();
  });
  auto list = src.Fetch(ctx);
  canceller.join();
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_FALSE(list.has_value());
  EXPECT_TRUE(list.error().Is(ErrCanceled())) << list.error().Message();
  EXPECT_TRUE(list.error().Message().starts_with("GET ")) << list.error().Message();
}

// Sync against the control server: an empty list removes every check, a
// failing answer removes nothing.
TEST(HTTPSource, SyncAgainstTheServer) {
  struct Sched : Scheduler {
    std::vector<std::string> ops;
    void Register(const sensor::CheckConfig& c) override { ops.push_back("+" + c.sensor_id); }
    void Unregister(const std::string& id) override { ops.push_back("-" + id); }
  } sched;
  std::atomic<int> phase{0};
  TestServer srv([&](const TestServer::Seen&) -> TestServer::Reply {
    switch (phase.load()) {
      case 0:
        return {200, R"([{"sensor_id":"a","plugin_name":"ping","target":"h"},
                         {"sensor_id":"b","plugin_name":"ping","target":"h"}])"};
      case 1:
        return {500, "oops"};
      default:
        return {200, "[]"};
    }
  });
  SetLogSink([](std::string_view) {});
  HTTPSource src(srv.URL(), "k", "n");
  ConfigSync sync(src, sched);
  sync.Sync(Context::Background());
  phase = 1;
  sync.Sync(Context::Background());
  EXPECT_EQ(sched.ops, (std::vector<std::string>{"+a", "+b"}));
  phase = 2;
  sync.Sync(Context::Background());
  SetLogSink(nullptr);
  EXPECT_EQ(sched.ops, (std::vector<std::string>{"+a", "+b", "-a", "-b"}));
}

}  // namespace
}  // namespace bc::configsync
