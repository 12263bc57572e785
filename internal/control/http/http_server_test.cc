// The HTTP frame under load of bad input: recovery, limits, body caps,
// malformed requests and the graceful shutdown.
#include "control/http/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "control/http/middleware.h"
#include "control/testing/http_client.h"
#include "control/testing/serve_router.h"

namespace bc::control {
namespace {

using namespace std::chrono_literals;
using testing::Fetch;
using testing::RawConn;

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Use(Recovery());
    router_.Use(SecurityHeaders());
    RouteGroup root = router_.Root();
    root.GET("/ok", [](Request&, Response& res) { res.Text(200, "text/plain", "ok"); });
    root.GET("/throw", [](Request&, Response& res) {
      res.SetHeader("Content-Type", "application/json; charset=utf-8");
      res.body = "partial";
      throw std::runtime_error("handler blew up");
    });
    root.POST("/echo", [](Request& req, Response& res) {
      res.Text(200, "text/plain", std::to_string(req.Body().size()));
    });
    root.Handle("POST", "/small", {}, [](Request&, Response& res) { res.Status(204); },
                RouteOptions{.max_body_bytes = 16});
    root.GET("/slow", [this](Request& req, Response& res) {
      entered_.store(true);
      req.ctx.SleepFor(slow_for_);
      res.Text(200, "text/plain", req.ctx.Done() ? "cancelled" : "done");
    });
    router_.NoRoute([](Request&, Response& res) { res.Error(404, "not found"); });
    HttpServerOptions o;
    o.limits.read_header = 300ms;
    o.limits.read = 600ms;
    o.limits.idle = 2s;
    o.limits.max_body_bytes = 1024;
    o.limits.max_header_bytes = 4096;
    o.workers = 4;
    serve_ = std::make_unique<testing::ServeRouter>(router_, o);
  }

  Router router_;
  std::unique_ptr<testing::ServeRouter> serve_;
  std::atomic<bool> entered_{false};
  std::chrono::milliseconds slow_for_{400};
};

TEST_F(FrameTest, HandlerThatThrowsGets500AndServerGoesOn) {
  auto r = Fetch(serve_->port(), "GET", "/throw");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Header("x-frame-options"), "DENY");
  EXPECT_EQ(Fetch(serve_->port(), "GET", "/ok").body, "ok");
}

TEST_F(FrameTest, SecurityHeadersFollowTheCaptchaSettingPerRequest) {
  unsetenv("TURNSTILE_SECRET");
  for (const char* target : {"/ok", "/nowhere", "/throw"}) {
    auto r = Fetch(serve_->port(), "GET", target);
    SCOPED_TRACE(target);
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.Header("x-frame-options"), "DENY");
    EXPECT_EQ(r.Header("x-xss-protection"), "1; mode=block");
    EXPECT_EQ(r.Header("referrer-policy"), "strict-origin-when-cross-origin");
    EXPECT_EQ(r.Header("content-security-policy"), ContentSecurityPolicy(false));
    EXPECT_EQ(r.Header("strict-transport-security"), "");
  }
  setenv("TURNSTILE_SECRET", "x", 1);
  auto on = Fetch(serve_->port(), "GET", "/ok");
  unsetenv("TURNSTILE_SECRET");
  EXPECT_EQ(on.Header("content-security-policy"), ContentSecurityPolicy(true));
  EXPECT_NE(on.Header("content-security-policy").find("frame-src https://challenges.cloudflare.com; connect-src 'self' wss: ws: https://challenges.cloudflare.com"),
            std::string::npos);
}

TEST(ContentSecurityPolicy, DirectivesInOrder) {
  EXPECT_EQ(ContentSecurityPolicy(false),
            "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline' "
            "https://fonts.googleapis.com; font-src 'self' https://fonts.gstatic.com; img-src 'self' "
            "data: blob: https://*.tile.openstreetmap.org; connect-src 'self' wss: ws:");
}

TEST_F(FrameTest, BodyCapsAnswer413) {
  EXPECT_EQ(Fetch(serve_->port(), "POST", "/echo", {}, std::string(1024, 'x')).body, "1024");
  auto big = Fetch(serve_->port(), "POST", "/echo", {}, std::string(1025, 'x'));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, R"({"error":"request body too large"})");
  EXPECT_EQ(big.Header("x-frame-options"), "DENY");
  // A route's own cap.
  EXPECT_EQ(Fetch(serve_->port(), "POST", "/small", {}, std::string(16, 'x')).status, 204);
  EXPECT_EQ(Fetch(serve_->port(), "POST", "/small", {}, std::string(17, 'x')).status, 413);
  // A chunked body without a length is cut at the cap too.
  RawConn c(serve_->port());
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "800\r\n" + std::string(0x800, 'y') + "\r\n0\r\n\r\n"));
  EXPECT_NE(c.ReadAll(2s).find("HTTP/1.1 413"), std::string::npos);
}

TEST_F(FrameTest, MalformedRequestsGetTheirErrorAndServerGoesOn) {
  struct Case {
    std::string bytes;
    std::string status_line;
  } cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400"},
      {"GET /ok%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"GET /ok HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
      {"GET /ok HTTP/1.1\r\nHost: x\r\nContent-Length: nope\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    RawConn conn(serve_->port());
    ASSERT_TRUE(conn.Send(c.bytes));
    std::string got = conn.ReadAll(2s);
    EXPECT_EQ(got.substr(0, c.status_line.size()), c.status_line) << got.substr(0, 80);
  }
  EXPECT_EQ(Fetch(serve_->port(), "GET", "/ok").status, 200);
}

TEST_F(FrameTest, SlowClientsAreCutOffByTheLimits) {
  // Headers trickled slower than the header limit: closed without answer.
  RawConn trickle(serve_->port());
  ASSERT_TRUE(trickle.Send("GET /ok HTTP/1.1\r\n"));
  EXPECT_TRUE(trickle.ClosedWithin(2s));
  // A body that never completes: closed by the whole-request limit.
  RawConn body(serve_->port());
  ASSERT_TRUE(body.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"));
  EXPECT_TRUE(body.ClosedWithin(2s));
  // A connection that never sends anything.
  RawConn silent(serve_->port());
  EXPECT_TRUE(silent.ClosedWithin(2s));
  EXPECT_EQ(Fetch(serve_->port(), "GET", "/ok").status, 200);
}

TEST_F(FrameTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  RawConn c(serve_->port());
  ASSERT_TRUE(c.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\nGET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got = c.ReadAll(500ms);
  size_t first = got.find("HTTP/1.1 200");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(got.find("HTTP/1.1 200", first + 1), std::string::npos);
}

TEST_F(FrameTest, ShutdownDrainsAnOpenRequest) {
  auto pending = std::async(std::launch::async, [&] { return Fetch(serve_->port(), "GET", "/slow"); });
  while (!entered_.load()) std::this_thread::sleep_for(1ms);
  RawConn idle(serve_->port());  // an idle keep-alive connection is closed at once
  std::this_thread::sleep_for(20ms);
  auto st = serve_->Shutdown(5s);
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  auto r = pending.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done");
  EXPECT_EQ(r.Header("connection"), "close");
  EXPECT_TRUE(idle.ClosedWithin(1s));
  EXPECT_EQ(Fetch(serve_->port(), "GET", "/ok", {}, {}, 500ms).status, 0);  // no longer accepting
}

TEST_F(FrameTest, ShutdownGivesUpAtTheDeadlineAndCancelsTheRequest) {
  slow_for_ = 10s;
  auto pending = std::async(std::launch::async, [&] { return Fetch(serve_->port(), "GET", "/slow"); });
  while (!entered_.load()) std::this_thread::sleep_for(1ms);
  auto st = serve_->Shutdown(200ms);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrDeadlineExceeded()));
  auto r = pending.get();
  EXPECT_EQ(r.status, 0);  // the connection was closed under it
}

TEST(HandlerDeadline, ContextEndsWhenTheAnswerCanNoLongerBeWritten) {
  std::promise<bool> cancelled;
  Router r;
  r.Root().GET("/hang", [&](Request& req, Response& res) {
    // A store call that never returns on its own.
    bool ended = !req.ctx.SleepFor(20s);
    cancelled.set_value(ended && req.ctx.Err()->Is(ErrCanceled()));
    res.Text(200, "text/plain", "late");
  });
  HttpServerOptions o;
  o.limits.write = 200ms;
  testing::ServeRouter s(r, o);
  auto reply = std::async(std::launch::async, [&] { return Fetch(s.port(), "GET", "/hang", {}, {}, 5s); });
  auto fut = cancelled.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
  EXPECT_EQ(reply.get().status, 0);  // too late to answer: the connection is closed
}

TEST(ListenAddress, Splitting) {
  struct Case {
    std::string in, host, port;
    bool ok;
  } cases[] = {
      {":28090", "", "28090", true},          {"0.0.0.0:80", "0.0.0.0", "80", true},
      {"[::1]:9000", "::1", "9000", true},    {"localhost:9000", "localhost", "9000", true},
      {"abc", "", "", false},                 {"::1:9000", "", "", false},
  };
  for (const auto& c : cases) {
    auto r = SplitListenAddress(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    }
  }
  EXPECT_EQ(SplitListenAddress("abc").error().Message(),
            "listen tcp abc: address abc: missing port in address");
}

TEST(HttpServerListen, AddressInUseIsAnError) {
  Router r;
  HttpServer a(r, {}), b(r, {});
  ASSERT_TRUE(a.Listen("127.0.0.1:0").has_value());
  auto st = b.Listen("127.0.0.1:" + std::to_string(a.LocalPort()));
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("already in use"), std::string::npos) << st.error().Message();
}

}  // namespace
}  // namespace bc::control
