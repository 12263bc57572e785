#include "sensor/httpsink/sink.h"

#include <atomic>
#include <condition_variable>
#include <limits>
#include <list>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace bc::httpsink {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

using asio::ip::tcp;
using models::MetricPoint;
using namespace std::chrono_literals;

// A stand-in for the control server's ingest route: records every request
// and answers with the status that the test sets; while `hang` is set it
// answers nothing until released.
class FakeControl {
 public:
  struct Request {
    std::string method, target, content_type, api_key, body;
  };

  FakeControl() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~FakeControl() {
    stopping_ = true;
    Release();
    {
      // Wake the blocking accept.
      asio::io_context io;
      tcp::socket s(io);
      boost::system::error_code ec;
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    }
    accept_thread_.join();
    // The accept loop has ended, so the lists no longer change; join without
    // holding the lock, which a connection thread may still need to finish.
    for (auto& s : sockets_) {
      boost::system::error_code ec;
      s->shutdown(tcp::socket::shutdown_both, ec);
    }
    for (auto& t : conn_threads_) t.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void SetStatus(int s) { status_ = s; }
  void Hang() { hang_ = true; }
  void Release() {
    {
      std::lock_guard lk(mu_);
      hang_ = false;
    }
    cv_.notify_all();
  }
  std::vector<Request> Requests() {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      auto sock = std::make_shared<tcp::socket>(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(*sock, ec);
      if (ec || stopping_) break;
      std::lock_guard lk(mu_);
      sockets_.push_back(sock);
      conn_threads_.emplace_back([this, sock] { Serve(*sock); });
    }
  }

  void Serve(tcp::socket& sock) {
    boost::beast::flat_buffer buf;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      boost::system::error_code ec;
      bhttp::read(sock, buf, req, ec);
      if (ec) return;
      {
        std::unique_lock lk(mu_);
        got_.push_back({std::string(req.method_string()), std::string(req.target()),
                        std::string(req[bhttp::field::content_type]),
                        std::string(req["X-API-Key"]), req.body()});
        cv_.wait(lk, [&] { return !hang_.load(); });
      }
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status_.load()), 11};
      res.set(bhttp::field::content_type, "application/json; charset=utf-8");
      if (status_ != 204) res.body() = R"({"ingested":1})";
      res.prepare_payload();
      bhttp::write(sock, res, ec);
      if (ec) return;
    }
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> status_{202};
  std::atomic<bool> hang_{false};
  std::thread accept_thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> got_;
  std::list<std::shared_ptr<tcp::socket>> sockets_;
  std::list<std::thread> conn_threads_;
};

MetricPoint Point() {
  MetricPoint p;
  p.sensor_id = "0b7c3c2e-7f57-4d43-9d0e-3b1f3c2a1d10";
  p.plugin = "http";
  p.target = "https://example.test/";
  p.value = 42;
  p.unit = "ms";
  p.status = "ok";
  p.timestamp = *ParseRFC3339("2024-05-01T12:00:00.5+02:00");
  return p;
}

TEST(HttpSink, RowsOfPoints) {
  MetricPoint full = Point();
  full.channels = {{"other", 1}, {"value", 5}, {"", 7}};
  MetricPoint bare = Point();
  bare.unit.clear();
  bare.status.clear();
  bare.value = 0.1;
  bare.timestamp = *ParseRFC3339("2024-05-01T10:00:00.123456789Z");
  MetricPoint with_message = Point();
  with_message.status = "crit";
  with_message.message = "HTTP 500";
  const std::string id = Point().sensor_id;
  struct Case {
    const char* name;
    std::vector<MetricPoint> points;
    std::string want;
  } cases[] = {
      {"main row and other channels", {full},
       R"([{"sensor_id":")" + id + R"(","channel":"value","value":42,"unit":"ms",)"
       R"("time":"2024-05-01T10:00:00.5Z","status":"ok"},)"
       R"({"sensor_id":")" + id + R"(","channel":"other","value":1,)"
       R"("time":"2024-05-01T10:00:00.5Z"}])"},
      {"no unit, status or message", {bare},
       R"([{"sensor_id":")" + id + R"(","channel":"value","value":0.1,)"
       R"("time":"2024-05-01T10:00:00.123456789Z"}])"},
      {"message", {with_message},
       R"([{"sensor_id":")" + id + R"(","channel":"value","value":42,"unit":"ms",)"
       R"("time":"2024-05-01T10:00:00.5Z","status":"crit","message":"HTTP 500"}])"},
      {"empty list", {}, "[]"},
  };
  for (const auto& c : cases) {
    auto body = BuildBody(c.points);
    ASSERT_TRUE(body) << c.name;
    EXPECT_EQ(*body, c.want) << c.name;
  }
}

TEST(HttpSink, PostsRowsWithTheKey) {
  FakeControl server;
  auto sink = Sink::New(server.url() + "//", "key-123");
  EXPECT_EQ(sink->url(), server.url() + "/api/metrics");

  ASSERT_TRUE(sink->Publish(Context::Background(), {}));  // no request
  MetricPoint p = Point();
  p.channels = {{"other", 1}};
  // A cancelled caller (the agent shutting down) still gets its post out.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto st = sink->Publish(ctx, {p, Point()});
  ASSERT_TRUE(st) << st.error().Message();

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/metrics");
  EXPECT_EQ(reqs[0].content_type, "application/json");
  EXPECT_EQ(reqs[0].api_key, "key-123");
  auto rows = nlohmann::json::parse(reqs[0].body);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["channel"], "value");
  EXPECT_EQ(rows[1]["channel"], "other");
  EXPECT_EQ(rows[2]["channel"], "value");
}

TEST(HttpSink, StatusOutsideTwoHundredsFails) {
  FakeControl server;
  auto sink = Sink::New(server.url(), "k");
  struct Case {
    int status;
    const char* want;  // empty: success
  } cases[] = {
      {401, "httpsink: /api/metrics returned 401"},
      {202, ""},
      {403, "httpsink: /api/metrics returned 403"},
      {200, ""},
      {500, "httpsink: /api/metrics returned 500"},
      {302, "httpsink: /api/metrics returned 302"},
      {204, ""},
  };
  for (const auto& c : cases) {
    server.SetStatus(c.status);
    auto st = sink->Publish(Context::Background(), {Point()});
    if (*c.want == '\0') {
      EXPECT_TRUE(st) << c.status << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.status;
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
  EXPECT_EQ(server.Requests().size(), std::size(cases));
}

TEST(HttpSink, FailuresBeforeAndDuringTheRequest) {
  FakeControl server;
  auto sink = Sink::New(server.url(), "k", 300ms);

  MetricPoint nan = Point();
  nan.value = std::numeric_limits<double>::quiet_NaN();
  auto st = sink->Publish(Context::Background(), {Point(), nan});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "httpsink: marshal: json: unsupported value: NaN");
  MetricPoint bad_channel = Point();
  bad_channel.channels = {{"x", std::numeric_limits<double>::infinity()}};
  st = sink->Publish(Context::Background(), {bad_channel});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "httpsink: marshal: json: unsupported value: +Inf");
  EXPECT_TRUE(server.Requests().empty());

  server.Hang();
  auto t0 = std::chrono::steady_clock::now();
  st = sink->Publish(Context::Background(), {Point()});
  ASSERT_FALSE(st);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(st.error().Message().starts_with("httpsink: POST /api/metrics: ")) << st.error().Message();
  EXPECT_NE(st.error().Message().find("timed out"), std::string::npos) << st.error().Message();
  server.Release();
  st = sink->Publish(Context::Background(), {Point()});
  EXPECT_TRUE(st) << st.error().Message();

  auto refused = Sink::New("http://127.0.0.1:1", "k");
  st = refused->Publish(Context::Background(), {Point()});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("httpsink: POST /api/metrics: ")) << st.error().Message();

  auto malformed = Sink::New("http://[::1", "k");
  st = malformed->Publish(Context::Background(), {Point()});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("httpsink: build request: ")) << st.error().Message();

  auto other_scheme = Sink::New("file:///etc", "k");
  st = other_scheme->Publish(Context::Background(), {Point()});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("httpsink: POST /api/metrics: ")) << st.error().Message();
}

TEST(HttpSink, ConcurrentPosts) {
  FakeControl server;
  auto sink = Sink::New(server.url(), "k");
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(sink->Publish(Context::Background(), {Point()}));
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(server.Requests().size(), size_t{kThreads * kEach});
}

}  // namespace
}  // namespace bc::httpsink
