#include "ingest/ws_hub.h"

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "ingest/test_util.h"

namespace bc::ingest {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using testing::Eventually;
using testing::LogCapture;

// ---------------------------------------------------------------- messages

TEST(WSMessage, Encodings) {
  struct Case {
    const char* name;
    StatusOr<std::string> got;
    const char* want;
  };
  const Case cases[] = {
      {"metric", EncodeWSMessage(WSMetricMessage{"s-1", 12.5, "ok", *ParseRFC3339("2024-05-01T10:00:00.50Z")}),
       R"({"sensorID":"s-1","status":"ok","timestamp":"2024-05-01T10:00:00.5Z","type":"metric","value":12.5})"},
      {"metric without status or time", EncodeWSMessage(WSMetricMessage{"s-2", 0, "", Time{}}),
       R"({"sensorID":"s-2","status":"","timestamp":"0001-01-01T00:00:00Z","type":"metric","value":0})"},
      {"alert without message",
       EncodeWSMessage(WSAlertMessage{"a-1", "s-1", "d-1", "critical", std::nullopt, true}),
       R"({"deviceID":"d-1","id":"a-1","message":null,"sensorID":"s-1","severity":"critical","suppressed":true,"type":"alert"})"},
      {"alert with message",
       EncodeWSMessage(WSAlertMessage{"a-2", "s-1", "d-1", "warning", "slow", false}),
       R"({"deviceID":"d-1","id":"a-2","message":"slow","sensorID":"s-1","severity":"warning","suppressed":false,"type":"alert"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.got) << c.got.error().Message();
    EXPECT_EQ(*c.got, c.want);
  }
  auto nan = EncodeWSMessage(WSMetricMessage{"s", std::nan(""), "ok", Time{}});
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().Message(), "json: unsupported value: NaN");
}

TEST(WSHub, UnencodableMessageIsLoggedAndSentToNobody) {
  WSHub hub;
  auto c = hub.Register("t");
  LogCapture logs;
  hub.Broadcast("t", WSMetricMessage{"s", INFINITY, "ok", Time{}});
  EXPECT_EQ(c->Queued(), 0u);
  EXPECT_TRUE(logs.Contains("[ws-hub] marshal error: json: unsupported value: +Inf"));
}

// ---------------------------------------------------------------- origins

class OriginTest : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("BRINDLECOT_WS_ALLOWED_ORIGINS"); }
};

TEST_F(OriginTest, Rules) {
  struct Case {
    const char* origin;
    const char* host;
    bool allowed;
  };
  const Case cases[] = {
      {"", "control:28090", true},
      {"http://localhost:5173", "control:28090", true},
      {"http://LOCALHOST:5173", "control:28090", true},
      {"http://127.0.0.1:28090", "", true},
      {"http://127.0.0.1", "", true},
      {"https://dash.example.com", "Dash.Example.com", true},
      {"https://user@dash.example.com/path?q=1", "dash.example.com", true},
      {"https://dash.example.com", "other.example.com", false},
      {"http://localhost:9999", "control:28090", false},
      {"http://evil.example", "", false},
      {"null", "control:28090", false},
      {"://localhost", "", false},
      {"http://bad host", "bad host", false},
      {"http://[::1", "", false},
      {"http://localhost:5173/%zz", "", false},
      {"http://localhost\n:5173", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " from " + c.host);
    EXPECT_EQ(WSOriginAllowed(c.origin, c.host), c.allowed);
  }
}

TEST_F(OriginTest, ExtraHostsFromTheEnvironment) {
  setenv("BRINDLECOT_WS_ALLOWED_ORIGINS",
         " Dash.Example.com:8443 ,*.example.com,, https://x.example.com", 1);
  LogCapture logs;
  auto hosts = WSAllowedOriginHosts();
  ASSERT_EQ(hosts.size(), 7u);
  EXPECT_EQ(hosts.back(), "dash.example.com:8443");
  EXPECT_TRUE(logs.Contains(
      R"(wsAllowedOriginHosts: ignoring invalid entry "*.example.com" from BRINDLECOT_WS_ALLOWED_ORIGINS)"));
  EXPECT_TRUE(logs.Contains(
      R"(wsAllowedOriginHosts: ignoring invalid entry "https://x.example.com" from BRINDLECOT_WS_ALLOWED_ORIGINS)"));
  EXPECT_TRUE(WSOriginAllowed("https://dash.example.com:8443", "control"));
  EXPECT_FALSE(WSOriginAllowed("https://x.example.com", "control"));
}

// ---------------------------------------------------------------- queues

std::vector<std::string> Drain(WSClient& c) {
  std::vector<std::string> out;
  bool closed = false;
  while (auto m = c.Next(&closed)) out.push_back(*m);
  return out;
}

TEST(WSHub, MessagesReachOnlyTheirTenant) {
  WSHub hub;
  auto a1 = hub.Register("tenant-a");
  auto a2 = hub.Register("tenant-a");
  auto b = hub.Register("tenant-b");
  hub.Broadcast("tenant-a", WSMetricMessage{"s-a", 1, "ok", Time{}});
  hub.Broadcast("tenant-b", WSMetricMessage{"s-b", 2, "ok", Time{}});
  auto got_a1 = Drain(*a1), got_a2 = Drain(*a2), got_b = Drain(*b);
  ASSERT_EQ(got_a1.size(), 1u);
  EXPECT_NE(got_a1[0].find(R"("sensorID":"s-a")"), std::string::npos);
  EXPECT_EQ(got_a2, got_a1);
  ASSERT_EQ(got_b.size(), 1u);
  EXPECT_NE(got_b[0].find(R"("sensorID":"s-b")"), std::string::npos);
}

TEST(WSHub, A257thMessageIsDroppedForTheFullClientOnly) {
  WSHub hub;
  auto idle = hub.Register("t");
  auto busy = hub.Register("t");
  for (int i = 0; i < 256; ++i) hub.BroadcastEncoded("t", std::make_shared<std::string>(std::to_string(i)));
  EXPECT_EQ(Drain(*busy).size(), 256u);
  hub.BroadcastEncoded("t", std::make_shared<std::string>("256"));
  EXPECT_EQ(idle->Queued(), 256u);
  EXPECT_EQ(idle->Dropped(), 1u);
  auto rest = Drain(*busy);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0], "256");
  // The full client keeps its oldest messages, in order.
  auto kept = Drain(*idle);
  EXPECT_EQ(kept.front(), "0");
  EXPECT_EQ(kept.back(), "255");
}

TEST(WSHub, UnregisterClosesTheQueueOnceAndWakesTheWriter) {
  WSHub hub;
  int wakes = 0;
  auto c = hub.Register("t", [&] { ++wakes; });
  hub.BroadcastEncoded("t", std::make_shared<std::string>("one"));
  EXPECT_EQ(wakes, 1);  // the idle writer has work
  hub.BroadcastEncoded("t", std::make_shared<std::string>("two"));
  EXPECT_EQ(wakes, 1);  // still busy: no second wake
  hub.Unregister(c);
  hub.Unregister(c);
  EXPECT_EQ(hub.ClientCount(), 0u);
  hub.BroadcastEncoded("t", std::make_shared<std::string>("three"));
  // What was queued is still written; then the writer learns the end.
  bool closed = true;
  EXPECT_EQ(*c->Next(&closed), "one");
  EXPECT_EQ(*c->Next(&closed), "two");
  EXPECT_FALSE(c->Next(&closed));
  EXPECT_TRUE(closed);
  EXPECT_FALSE(c->Offer(std::make_shared<std::string>("late")));
}

// ---------------------------------------------------------------- network

// A browser: a websocket client whose reader thread collects text frames.
class Browser {
 public:
  // Connects through a one-shot acceptor that hands the upgrade to the hub.
  Browser(WSHub& hub, const std::string& tenant, bool start_reading = true) {
    tcp::acceptor acceptor(ioc_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto port = acceptor.local_endpoint().port();
    std::thread server([&] {
      tcp::socket s(ioc_);
      acceptor.accept(s);
      beast::flat_buffer buf;
      beast::http::request<beast::http::string_body> req;
      beast::http::read(s, buf, req);
      hub.Accept(std::move(s), std::move(req), tenant);
    });
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    ws_.handshake("127.0.0.1", "/api/v2/ws");
    server.join();
    if (start_reading) StartReading();
  }
  ~Browser() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close(ec);
    if (reader_.joinable()) reader_.join();
  }

  void StartReading() {
    reader_ = std::thread([this] {
      for (;;) {
        beast::flat_buffer buf;
        beast::error_code ec;
        ws_.read(buf, ec);
        if (ec) return;
        std::lock_guard lk(mu_);
        got_.push_back(beast::buffers_to_string(buf.data()));
      }
    });
  }
  std::vector<std::string> Got() {
    std::lock_guard lk(mu_);
    return got_;
  }
  size_t Count() {
    std::lock_guard lk(mu_);
    return got_.size();
  }

 private:
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_{ioc_};
  std::mutex mu_;
  std::vector<std::string> got_;
  std::thread reader_;
};

TEST(WSHubNet, ABrowserOfTenantANeverSeesTenantBsPoints) {
  WSHub hub;
  Browser a(hub, "tenant-a"), b(hub, "tenant-b");
  ASSERT_TRUE(Eventually([&] { return hub.ClientCount() == 2; }));
  for (int i = 0; i < 20; ++i) {
    hub.Broadcast("tenant-b", WSMetricMessage{"sensor-b", double(i), "ok", Time{}});
  }
  hub.Broadcast("tenant-a", WSMetricMessage{"sensor-a", 7, "warn", Time{}});
  ASSERT_TRUE(Eventually([&] { return a.Count() == 1 && b.Count() == 20; }));
  EXPECT_EQ(a.Got()[0],
            R"({"sensorID":"sensor-a","status":"warn","timestamp":"0001-01-01T00:00:00Z","type":"metric","value":7})");
  for (const auto& m : b.Got()) EXPECT_EQ(m.find("sensor-a"), std::string::npos);
}

TEST(WSHubNet, ASlowBrowserLosesMessagesWithoutSlowingTheOthers) {
  WSHub hub;
  Browser fast(hub, "t");
  Browser slow(hub, "t", /*start_reading=*/false);
  ASSERT_TRUE(Eventually([&] { return hub.ClientCount() == 2; }));
  // Large frames fill the slow browser's socket buffers and then its queue.
  const std::string pad(16 * 1024, 'x');
  constexpr int kRounds = 60, kPerRound = 50;
  int seq = 0;
  for (int r = 0; r < kRounds; ++r) {
    for (int i = 0; i < kPerRound; ++i, ++seq) {
      hub.BroadcastEncoded("t", std::make_shared<std::string>(std::to_string(seq) + " " + pad));
    }
    ASSERT_TRUE(Eventually([&] { return fast.Count() == size_t(seq); })) << "round " << r;
  }
  // The fast browser got every message, in order.
  auto got = fast.Got();
  for (int i = 0; i < seq; ++i) ASSERT_EQ(got[i].substr(0, got[i].find(' ')), std::to_string(i));

  // The slow one, once it reads, has lost some but kept its order.
  slow.StartReading();
  ASSERT_TRUE(Eventually([&] {
    hub.BroadcastEncoded("t", std::make_shared<std::string>("end"));
    auto g = slow.Got();
    return !g.empty() && g.back() == "end";
  }));
  auto kept = slow.Got();
  int last = -1, n = 0;
  for (const auto& m : kept) {
    if (m == "end") break;
    int s = std::stoi(m.substr(0, m.find(' ')));
    EXPECT_GT(s, last);
    last = s;
    ++n;
  }
  EXPECT_LT(n, seq);
  EXPECT_GE(n, int(kWSQueueSize));
}

TEST(WSHubNet, ABrowserThatLeavesIsUnregistered) {
  WSHub hub;
  {
    Browser a(hub, "t");
    ASSERT_TRUE(Eventually([&] { return hub.ClientCount() == 1; }));
  }  // the browser drops the connection
  EXPECT_TRUE(Eventually([&] { return hub.ClientCount() == 0; }));
}

TEST(WSHubNet, AFailedHandshakeIsLoggedAndAnswered) {
  WSHub hub;
  LogCapture logs;
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(ioc);
  client.connect(acceptor.local_endpoint());
  tcp::socket server(ioc);
  acceptor.accept(server);
  beast::http::request<beast::http::string_body> plain{beast::http::verb::get, "/api/v2/ws", 11};
  plain.set(beast::http::field::host, "127.0.0.1");
  hub.Accept(std::move(server), std::move(plain), "t");
  beast::flat_buffer buf;
  beast::http::response<beast::http::string_body> res;
  beast::http::read(client, buf, res);
  EXPECT_EQ(res.result_int(), 400);
  EXPECT_TRUE(logs.WaitFor("[ws] upgrade error: "));
  EXPECT_EQ(hub.ClientCount(), 0u);
}

}  // namespace
}  // namespace bc::ingest
