// The HTTP frame under load of bad input: recovery, limits, body caps,
// malformed requests and the graceful shutdown.
#include "http/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/middleware.h"
#include "http/testing/http_client.h"
#include "http/testing/serve_router.h"

namespace bc::http {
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
    root.Handle("GET", "/ok-on-loop", {}, [](Request&, Response& res) { res.Text(200, "text/plain", "ok"); },
                RouteOptions{.nonblocking = true});
    root.Handle("GET", "/throw-on-loop", {}, [](Request&, Response&) { throw std::runtime_error("blew up"); },
                RouteOptions{.nonblocking = true});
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
    serve_ = std::make_unique<testing::ServeRouter>(router_, Options());
  }

  // Limits far above what a request of these tests needs, however loaded
  // the machine: only the test of slow clients runs with tight ones.
  static HttpServerOptions Options() {
    HttpServerOptions o;
    o.limits.read_header = 20s;
    o.limits.read = 20s;
    o.limits.idle = 20s;
    o.limits.max_body_bytes = 1024;
    o.limits.max_header_bytes = 4096;
    o.workers = 4;
    return o;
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

TEST(ContentSecurityPolicy, AdmitsTheConfiguredTileServersOnly) {
  struct Case {
    const char* url;
    const char* source;
  } cases[] = {
      {"https://{s}.tile.openstreetmap.org/{z}/{x}/{y}.png", "https://*.tile.openstreetmap.org"},
      {"http://127.0.0.1:56810/tiles/{z}/{x}/{y}.png", "http://127.0.0.1:56810"},
      {"https://tiles.example.net", "https://tiles.example.net"},
      // Nothing that could add a directive or another source.
      {"https://a.example; script-src *", ""},
      {"https://a.example other.example/{z}", ""},
      {"javascript:alert(1)", ""},
      {"//tiles.example.net/{z}/{x}/{y}.png", ""},
      {"https:///{z}", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MapTileSource(c.url), c.source) << c.url;

  setenv("BRINDLECOT_MAP_TILE_URL", "http://127.0.0.1:56810/{z}/{x}/{y}.png", 1);
  std::string local = ContentSecurityPolicy(false);
  setenv("BRINDLECOT_MAP_TILE_URL", "https://x.example;script-src *", 1);
  std::string broken = ContentSecurityPolicy(false);
  unsetenv("BRINDLECOT_MAP_TILE_URL");
  EXPECT_NE(local.find("img-src 'self' data: blob: http://127.0.0.1:56810; connect-src"), std::string::npos) << local;
  EXPECT_NE(broken.find("img-src 'self' data: blob:; connect-src"), std::string::npos) << broken;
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
  EXPECT_NE(c.ReadAll(20s).find("HTTP/1.1 413"), std::string::npos);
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
    std::string got = conn.ReadAll(20s);
    EXPECT_EQ(got.substr(0, c.status_line.size()), c.status_line) << got.substr(0, 80);
  }
  EXPECT_EQ(Fetch(serve_->port(), "GET", "/ok").status, 200);
}

// Beast stores one header field in at most 64 KiB; the default header cap
// (1 MiB) is far above that.
TEST(HeaderFields, AFieldTooLongToStoreAnswers431AndClosesTheConnection) {
  Router r;
  r.Root().GET("/ok", [](Request&, Response& res) { res.Text(200, "text/plain", "ok"); });
  testing::ServeRouter s(r, HttpServerOptions{});
  struct Case {
    const char* name;
    std::string field;
    std::string status_line;
  } cases[] = {
      {"value of 65,535 bytes", "X-Big: " + std::string(65535, 'a'), "HTTP/1.1 431"},
      {"value of 70,000 bytes", "X-Big: " + std::string(70000, 'a'), "HTTP/1.1 431"},
      {"name of 70,000 bytes", std::string(70000, 'n') + ": v", "HTTP/1.1 431"},
      {"value of 60,000 bytes", "X-Big: " + std::string(60000, 'a') + "\r\nConnection: close",
       "HTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(s.port());
    ASSERT_TRUE(conn.Send("GET /ok HTTP/1.1\r\nHost: x\r\n" + c.field + "\r\n\r\n"));
    std::string got = conn.ReadAll(20s);
    EXPECT_EQ(got.substr(0, c.status_line.size()), c.status_line) << got.substr(0, 80);
    if (c.status_line == "HTTP/1.1 431") {
      EXPECT_NE(got.find("Connection: close"), std::string::npos);
    }
  }
  EXPECT_EQ(Fetch(s.port(), "GET", "/ok").status, 200);
}

TEST_F(FrameTest, SlowClientsAreCutOffByTheLimits) {
  HttpServerOptions o = Options();
  o.limits.read_header = 1s;
  o.limits.read = 2s;
  testing::ServeRouter tight(router_, o);
  // Headers trickled slower than the header limit: closed without answer.
  RawConn trickle(tight.port());
  ASSERT_TRUE(trickle.Send("GET /ok HTTP/1.1\r\n"));
  EXPECT_TRUE(trickle.ClosedWithin(20s));
  // A body that never completes: closed by the whole-request limit.
  RawConn body(tight.port());
  ASSERT_TRUE(body.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"));
  EXPECT_TRUE(body.ClosedWithin(20s));
  // A connection that never sends anything.
  RawConn silent(tight.port());
  EXPECT_TRUE(silent.ClosedWithin(20s));
  EXPECT_EQ(Fetch(tight.port(), "GET", "/ok").status, 200);
}

TEST_F(FrameTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  RawConn c(serve_->port());
  ASSERT_TRUE(c.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"
                     "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string got = c.ReadAll(20s);  // until the close after the second answer
  size_t first = got.find("HTTP/1.1 200");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(got.find("HTTP/1.1 200", first + 1), std::string::npos);
}

// A route that never blocks runs on the event loop, yet answers byte for
// byte like one run by a worker: middleware, headers, keep-alive and HEAD.
TEST_F(FrameTest, RouteOnTheLoopAnswersLikeOneOnAWorker) {
  auto exchange = [&](const std::string& path) {
    RawConn c(serve_->port());
    EXPECT_TRUE(c.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"
                       "HEAD " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"
                       "GET " + path + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                       "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string got = c.ReadAll(20s);
    // The clock may tick between the two exchanges.
    for (size_t at = got.find("Date: "); at != std::string::npos; at = got.find("Date: ", at + 1)) {
      got.replace(at, got.find("\r\n", at) - at, "Date: -");
    }
    return got;
  };
  std::string worker = exchange("/ok");
  EXPECT_EQ(exchange("/ok-on-loop"), worker);
  size_t answers = 0;
  for (size_t at = worker.find("HTTP/1."); at != std::string::npos; at = worker.find("HTTP/1.", at + 1)) ++answers;
  EXPECT_EQ(answers, 4u);
  EXPECT_NE(worker.find("HTTP/1.0 200 OK\r\n"), std::string::npos);
  EXPECT_EQ(worker.rfind("Connection: close\r\n"), worker.find("Connection: close\r\n"));

  auto r = Fetch(serve_->port(), "GET", "/throw-on-loop");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Header("x-frame-options"), "DENY");
  EXPECT_EQ(Fetch(serve_->port(), "GET", "/ok-on-loop").body, "ok");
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
  EXPECT_TRUE(idle.ClosedWithin(20s));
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

// Ends a test's held handlers should a check fail before it lets them go.
struct ReleaseOnExit {
  std::promise<void>& p;
  bool done = false;
  void operator()() {
    if (!std::exchange(done, true)) p.set_value();
  }
  ~ReleaseOnExit() { (*this)(); }
};

// Every request whose handler runs out of time still gets an answer before
// its deadline: the handler's own, when it heeds its context (which ends
// with the deadline as its reason, a moment before the answer's deadline);
// else the frame's 504 in its place, with the connection closed after it
// and the late answer dropped. A streamed answer whose head is out cannot
// be replaced: it is cut at the deadline.
TEST(HandlerDeadline, AHandlerOutOfTimeIsAnsweredBeforeTheDeadline) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> late{0};
  Router r;
  r.Root().GET("/heeds", [](Request& req, Response& res) {
    // A store call that ends with its context.
    if (req.ctx.SleepFor(30s)) return res.Text(200, "text/plain", "slept");
    res.Error(504, "handler gave up: " + req.ctx.Err()->Message());
  });
  r.Root().GET("/ignores", [&](Request&, Response& res) {
    released.wait_for(30s);
    late.fetch_add(1);
    res.Text(200, "text/plain", "late");
  });
  r.Root().GET("/streams", [&](Request&, Response& res) {
    ASSERT_TRUE(res.BeginStream());
    ASSERT_TRUE(res.WriteStream("partial"));
    released.wait_for(30s);
    late.fetch_add(1);
    res.WriteStream("late");
  });
  r.Root().GET("/ok", [](Request&, Response& res) { res.Text(200, "text/plain", "ok"); });
  HttpServerOptions o;
  o.workers = 4;
  o.limits.write = 4s;
  testing::ServeRouter s(r, o);
  ReleaseOnExit release_now{release};

  struct Case {
    const char* path;
    std::vector<std::string> want;     // in the bytes received, in this order
    std::vector<std::string> unwanted;
  } cases[] = {
      {"/heeds", {"HTTP/1.1 504", R"({"error":"handler gave up: context deadline exceeded"})"}, {"slept"}},
      {"/ignores",
       {"HTTP/1.1 504", "Connection: close",
        R"({"error":"request timed out: the server could not answer within its 4s limit"})"},
       {"late"}},
      // Cut: no end of the chunked body, and no error written into it.
      {"/streams", {"HTTP/1.1 200", "partial"}, {"0\r\n\r\n", "504", "late"}},
  };
  // All at once, each on a connection of its own; each read ends when the
  // server closes (after the answer, or at the cut) while the handlers
  // that ignore their context are still held.
  std::vector<std::future<std::string>> got;
  for (const auto& c : cases) {
    got.push_back(std::async(std::launch::async, [&s, path = std::string(c.path)] {
      RawConn conn(s.port());
      if (!conn.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) return std::string();
      return conn.ReadAll(20s);
    }));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].path);
    std::string bytes = got[i].get();
    size_t at = 0;
    for (const auto& w : cases[i].want) {
      at = bytes.find(w, at);
      ASSERT_NE(at, std::string::npos) << w << " in:\n" << bytes;
    }
    for (const auto& u : cases[i].unwanted) EXPECT_EQ(bytes.find(u), std::string::npos) << u << " in:\n" << bytes;
  }
  EXPECT_EQ(late.load(), 0);  // answered and cut while their handlers were held

  release_now();
  auto next = Fetch(s.port(), "GET", "/ok", {}, {}, 20s);
  EXPECT_EQ(next.body, "ok");
}

// A request that finds every worker busy through half of its answer's time
// is answered 503 while that answer can still be written, not closed
// without one; its handler never runs, and the server goes on. A route on
// the probe lane is answered meanwhile.
TEST(HandlerDeadline, ARequestThatFindsNoFreeWorkerInTimeIsAnsweredBusy) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs{0};
  Router r;
  r.Root().GET("/hold", [&](Request&, Response& res) {
    entered.set_value();
    released.wait();
    res.Text(200, "text/plain", "held");
  });
  r.Root().GET("/next", [&](Request&, Response& res) {
    runs.fetch_add(1);
    res.Text(200, "text/plain", "ran");
  });
  r.Root().Handle("GET", "/probe", {}, [](Request&, Response& res) { res.Text(200, "text/plain", "probed"); },
                  RouteOptions{.probe_lane = true});
  HttpServerOptions o;
  o.workers = 1;
  o.limits.write = 4s;
  testing::ServeRouter s(r, o);
  auto held = std::async(std::launch::async, [&] { return Fetch(s.port(), "GET", "/hold", {}, {}, 30s); });
  // Should a check fail, the held handler ends before the server.
  ReleaseOnExit release_now{release};
  ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);

  // A route on the probe lane does not wait for the workers.
  auto probe = Fetch(s.port(), "GET", "/probe", {}, {}, 30s);
  EXPECT_EQ(probe.status, 200) << probe.error;
  EXPECT_EQ(probe.body, "probed");

  // The only worker is held until this answer has come.
  auto busy = Fetch(s.port(), "GET", "/next", {}, {}, 30s);
  EXPECT_EQ(busy.status, 503) << busy.error;
  EXPECT_EQ(busy.body, R"({"error":"server busy: no handler free in time; try again"})");
  EXPECT_EQ(busy.Header("connection"), "close");

  release_now();
  held.get();
  // The worker is free again: the next request runs, the one answered
  // busy never did.
  auto next = Fetch(s.port(), "GET", "/next", {}, {}, 30s);
  EXPECT_EQ(next.body, "ran");
  EXPECT_EQ(runs.load(), 1);
}

// A streamed answer reaches the client piece by piece, chunked or with its
// own length; a stream cut short closes the connection instead of ending
// the body cleanly.
TEST(StreamedAnswer, PiecesArriveBeforeTheHandlerEnds) {
  std::promise<void> go;
  std::shared_future<void> go_seen = go.get_future().share();
  Router r;
  r.Root().GET("/chunked", [&](Request&, Response& res) {
    res.status = 201;
    res.SetHeader("X-Kind", "chunked");
    ASSERT_TRUE(res.BeginStream());
    ASSERT_TRUE(res.WriteStream("first-piece"));
    go_seen.wait();
    ASSERT_TRUE(res.WriteStream("second-piece"));
  });
  r.Root().GET("/length", [](Request&, Response& res) {
    res.SetHeader("Content-Length", "10");
    ASSERT_TRUE(res.BeginStream());
    ASSERT_TRUE(res.WriteStream("01234"));
    ASSERT_TRUE(res.WriteStream("56789"));
  });
  r.Root().GET("/cut", [](Request&, Response& res) {
    ASSERT_TRUE(res.BeginStream());
    ASSERT_TRUE(res.WriteStream("partial"));
    res.AbortStream();
  });
  r.Root().GET("/empty", [](Request&, Response& res) {
    res.status = 204;
    ASSERT_TRUE(res.BeginStream());
    ASSERT_TRUE(res.WriteStream("ignored"));
  });
  testing::ServeRouter s(r);

  RawConn c(s.port());
  ASSERT_TRUE(c.Send("GET /chunked HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string head = c.ReadUntil("first-piece", 5s);
  EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 201");
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Kind: chunked"), std::string::npos);
  EXPECT_NE(head.find("b\r\nfirst-piece\r\n"), std::string::npos) << head;
  go.set_value();
  std::string rest = c.ReadUntil("0\r\n\r\n", 5s);
  EXPECT_NE(rest.find("c\r\nsecond-piece\r\n0\r\n\r\n"), std::string::npos) << rest;
  // The connection stays open for the next request.
  ASSERT_TRUE(c.Send("GET /length HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string fixed = c.ReadUntil("0123456789", 5s);
  EXPECT_NE(fixed.find("Content-Length: 10\r\n"), std::string::npos) << fixed;
  EXPECT_EQ(fixed.find("chunked"), std::string::npos);

  auto whole = Fetch(s.port(), "GET", "/length");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789");
  auto empty = Fetch(s.port(), "GET", "/empty");
  EXPECT_EQ(empty.status, 204);
  EXPECT_EQ(empty.body, "");

  RawConn cut(s.port());
  ASSERT_TRUE(cut.Send("GET /cut HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got = cut.ReadAll(5s);  // ends when the server closes
  EXPECT_NE(got.find("partial"), std::string::npos);
  EXPECT_EQ(got.find("0\r\n\r\n"), std::string::npos) << got;
  EXPECT_NE(Fetch(s.port(), "GET", "/cut").error, "");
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
}  // namespace bc::http
