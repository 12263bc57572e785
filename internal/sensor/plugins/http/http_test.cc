#include "sensor/plugins/http/http.h"

#include <zlib.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/compress.h"
#include "testing/peers.h"

namespace bc::plugins {
namespace {

using namespace std::chrono;
using testing::Compress;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpServer;

constexpr size_t kMiB = 1024 * 1024;

sensor::Result Probe(const std::string& target, sensor::Params p, const Context& ctx = Context::Background(),
                     const http::Options& opts = {}) {
  auto r = http::New(opts)->Check(ctx, target, p);
  EXPECT_TRUE(r.has_value());
  return *r;
}

TEST(HttpEvaluate, StatusAndTimeLimits) {
  struct Case {
    int status;
    int64_t expected;
    double ms;
    const char* level;
    const char* message;
  } cases[] = {
      {200, 200, 12, "ok", "HTTP 200 in 12.0ms"},
      {200, 200, 1000, "ok", "HTTP 200 in 1000.0ms"},
      {200, 200, 1000.1, "warn", "HTTP 200 in 1000.1ms"},
      {200, 200, 5000, "warn", "HTTP 200 in 5000.0ms"},
      {200, 200, 5000.1, "crit", "HTTP 200 in 5000.1ms"},
      {500, 200, 12, "crit", "HTTP 500 in 12.0ms (expected 200)"},
      {301, 301, 3, "ok", "HTTP 301 in 3.0ms"},
  };
  for (const auto& c : cases) {
    auto r = http::Evaluate(c.status, c.expected, c.ms, 42);
    EXPECT_EQ(r.status, c.level) << c.message;
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.value, c.ms);
    EXPECT_EQ(r.unit, "ms");
    EXPECT_EQ(r.channels, (std::map<std::string, double>{{"response_time_ms", c.ms}, {"content_length_bytes", 42}}));
  }
}

TEST(Http, NoURL) {
  for (const auto& [target, params] : {std::pair<std::string, sensor::Params>{"", {}},
                                       {"", {{"url", "   "}}}}) {
    auto r = Probe(target, params);
    EXPECT_EQ(r.status, "unknown");
    EXPECT_EQ(r.message, "no URL provided");
  }
}

TEST(Http, AnswersAreJudged) {
  HttpServer srv([](const HttpRequest& req) {
    if (req.target == "/fail") return HttpResponse{500, {}, "boom"};
    return HttpResponse{200, {{"Content-Type", "text/plain"}}, "hello world"};
  });
  auto r = Probe(srv.URL("/"), {});
  EXPECT_EQ(r.status, "ok");
  EXPECT_TRUE(r.message.starts_with("HTTP 200 in ")) << r.message;
  EXPECT_EQ(r.unit, "ms");
  EXPECT_EQ(r.channels.at("content_length_bytes"), 11);
  EXPECT_EQ(r.channels.at("response_time_ms"), r.value);
  EXPECT_EQ(srv.last().method, "GET");

  r = Probe(srv.URL("/fail"), {});
  EXPECT_EQ(r.status, "crit");
  EXPECT_TRUE(r.message.ends_with("ms (expected 200)")) << r.message;

  // The url parameter, trimmed, wins over the target; a word for the
  // expected status gives 200.
  r = Probe("http://127.0.0.1:1/", {{"url", " " + srv.URL("/") + " "}, {"expected_status", "word"}});
  EXPECT_EQ(r.status, "ok") << r.message;

  r = Probe(srv.URL("/"), {{"content_match", "world"}});
  EXPECT_EQ(r.status, "ok");
  r = Probe(srv.URL("/"), {{"content_match", "World"}});
  EXPECT_EQ(r.status, "crit");
  EXPECT_TRUE(r.message.ends_with(R"(ms (content_match "World" not found in body))")) << r.message;
}

TEST(Http, MethodBodyAndBasicAuth) {
  HttpServer srv([](const HttpRequest&) { return HttpResponse{201, {}, ""}; });
  auto r = Probe(srv.URL("/submit"), {{"method", " post "}, {"request_body", "a=1"}, {"expected_status", "201"},
                                      {"basic_auth_user", "mon"}, {"basic_auth_pass", "s3cret"}});
  EXPECT_EQ(r.status, "ok") << r.message;
  auto last = srv.last();
  EXPECT_EQ(last.method, "POST");
  EXPECT_EQ(last.body, "a=1");
  EXPECT_EQ(last.Header("content-type"), "");
  EXPECT_EQ(last.Header("expect"), "");
  EXPECT_EQ(last.Header("authorization"), "Basic bW9uOnMzY3JldA==");

  r = Probe(srv.URL("/"), {{"method", "delete"}, {"expected_status", "201"}, {"basic_auth_user", "mon"}});
  EXPECT_EQ(srv.last().method, "DELETE");
  EXPECT_EQ(srv.last().Header("authorization"), "Basic bW9uOg==");  // empty password

  r = Probe(srv.URL("/"), {{"method", "HEAD"}, {"expected_status", "201"}});
  EXPECT_EQ(r.status, "ok") << r.message;
  EXPECT_EQ(srv.last().method, "HEAD");
}

TEST(Http, Redirects) {
  HttpServer srv([](const HttpRequest& req) {
    if (req.target == "/old") return HttpResponse{301, {{"Location", "/new"}}, ""};
    if (req.target == "/loop") return HttpResponse{302, {{"Location", "/loop"}}, ""};
    return HttpResponse{200, {}, "new place"};
  });
  auto r = Probe(srv.URL("/old"), {{"content_match", "new place"}});
  EXPECT_EQ(r.status, "ok") << r.message;
  r = Probe(srv.URL("/old"), {{"follow_redirects", "false"}, {"expected_status", "301"}});
  EXPECT_EQ(r.status, "ok") << r.message;
  EXPECT_TRUE(r.message.starts_with("HTTP 301 in ")) << r.message;
  r = Probe(srv.URL("/loop"), {});
  EXPECT_EQ(r.status, "crit");
  EXPECT_TRUE(r.message.starts_with("request failed: ")) << r.message;
  EXPECT_EQ(r.channels.size(), 1u);
  EXPECT_TRUE(r.channels.contains("response_time_ms"));
}

TEST(Http, LargeBodies) {
  std::string big(12 * kMiB, 'x');
  std::string late = std::string(10 * kMiB, 'x') + "NEEDLE";
  HttpServer srv([&](const HttpRequest& req) {
    return HttpResponse{200, {}, req.target == "/late" ? late : big};
  });
  auto r = Probe(srv.URL("/big"), {{"content_match", "xxx"}});
  // A loaded machine may take over a second for 12 MiB ("warn"): the match
  // is what counts here.
  EXPECT_NE(r.status, "crit") << r.message;
  EXPECT_EQ(r.channels.at("content_length_bytes"), 10485760);
  r = Probe(srv.URL("/big"), {});
  EXPECT_EQ(r.channels.at("content_length_bytes"), 12 * kMiB);
  r = Probe(srv.URL("/late"), {{"content_match", "NEEDLE"}});
  EXPECT_EQ(r.status, "crit");
  EXPECT_TRUE(r.message.ends_with(R"((content_match "NEEDLE" not found in body))")) << r.message;
}

// A body that cannot be read fails a content test, even when the text
// sought came before the break; a compressed body is read only when its
// compressed stream ended. Without a content test the status and the time
// alone judge the answer.
TEST(Http, BrokenBodiesFailTheContentTest) {
  const std::string head = "HTTP/1.1 200 OK\r\n";
  const std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
  std::string text = "hello world";
  for (uint32_t seed = 7; text.size() < 20000;) {
    seed = seed * 1103515245 + 12345;
    text += fmt::format(" w{}", (seed >> 16) % 1000);
  }
  const std::string gzip = Compress(text), deflate = Compress(text, MAX_WBITS);
  auto half = [](const std::string& s) { return s.substr(0, s.size() / 2); };
  auto sized = [&](const std::string& coding, const std::string& body) {
    return fmt::format("{}Content-Length: {}\r\nContent-Encoding: {}\r\n\r\n{}", head, body.size(), coding, body);
  };
  std::string bad_check = gzip;
  bad_check[bad_check.size() - 6] ^= 1;  // the CRC-32 of the gzip trailer
  struct Case {
    std::string name, answer, failure;  // failure empty: the body is read whole
  } cases[] = {
      {"invalid chunk size", chunked + "zz\r\nhello world\r\n0\r\n\r\n",
       "Illegal or missing hexadecimal sequence in chunked-encoding"},
      {"chunk longer than announced", chunked + "3\r\nhello world\r\n0\r\n\r\n",
       "Malformed encoding found in chunked-encoding"},
      {"20-digit chunk size", chunked + "99999999999999999999\r\nhello world\r\n0\r\n\r\n",
       "Too long hexadecimal number in chunked-encoding"},
      {"body cut short", head + "Content-Length: 1048576\r\n\r\nhello worl",
       "transfer closed with 1048566 bytes remaining to read"},
      {"gzip whole", sized("gzip", gzip), ""},
      {"gzip cut, connection closed", head + "Content-Encoding: gzip\r\n\r\n" + half(gzip),
       "compressed body ended early (gzip)"},
      {"gzip cut, length of the cut", sized("gzip", half(gzip)), "compressed body ended early (gzip)"},
      {"gzip with a wrong check value", sized("gzip", bad_check),
       "Error while processing content unencoding: incorrect data check"},
      {"deflate whole", sized("deflate", deflate), ""},
      {"deflate cut", sized("deflate", half(deflate)), "compressed body ended early (deflate)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScriptedPeer peer([&](int fd) {
      testing::ScriptedPeer::ReadUntil(fd, "\r\n\r\n");
      testing::ScriptedPeer::WriteAll(fd, c.answer);
    });
    const std::string url = fmt::format("http://127.0.0.1:{}/", peer.port());
    for (const std::string sought : {"nowhere in the body", "hello"}) {
      auto r = Probe(url, {{"content_match", sought}});
      EXPECT_TRUE(r.message.starts_with("HTTP 200 in ")) << r.message;
      if (c.failure.empty()) {
        const bool found = sought == "hello";
        EXPECT_EQ(r.status, found ? "ok" : "crit") << r.message;
        EXPECT_EQ(r.message.ends_with(R"(ms (content_match "nowhere in the body" not found in body))"), !found)
            << r.message;
        EXPECT_EQ(r.channels["content_length_bytes"], static_cast<double>(text.size()));
        continue;
      }
      EXPECT_EQ(r.status, "crit") << r.message;
      EXPECT_NE(r.message.find(fmt::format("ms (content_match \"{}\" not checked: read body: GET \"{}\": {})",
                                           sought, url, c.failure)),
                std::string::npos)
          << r.message;
      EXPECT_EQ(r.unit, "ms");
      EXPECT_TRUE(r.channels.contains("content_length_bytes"));
    }
    auto r = Probe(url, {});
    EXPECT_EQ(r.status, "ok") << r.message;
    EXPECT_TRUE(r.message.starts_with("HTTP 200 in ")) << r.message;
    EXPECT_TRUE(r.message.ends_with("ms")) << r.message;
  }
}

TEST(Http, EveryRunUsesAFreshConnection) {
  HttpServer srv([](const HttpRequest&) { return HttpResponse{200, {}, "x"}; });
  Probe(srv.URL("/"), {});
  Probe(srv.URL("/"), {});
  EXPECT_EQ(srv.connections(), 2);
}

TEST(Http, FailuresBeforeAResponse) {
  int port;
  {
    HttpServer gone([](const HttpRequest&) { return HttpResponse{}; });
    port = gone.port();
  }
  struct Case {
    std::string url, status, prefix;
  } cases[] = {
      {fmt::format("http://127.0.0.1:{}/", port), "crit", "request failed: GET "},
      {fmt::format("127.0.0.1:{}/", port), "crit", "request failed: GET \"127.0.0.1:"},
      {"ftp://127.0.0.1/x", "crit", "request failed: GET \"ftp://127.0.0.1/x\": "},
      {"http://[::1/", "unknown", "build request: parse \"http://[::1/\": "},
  };
  for (const auto& c : cases) {
    auto r = Probe(c.url, {});
    EXPECT_EQ(r.status, c.status) << c.url;
    EXPECT_TRUE(r.message.starts_with(c.prefix)) << r.message;
    if (c.status == "crit") {
      EXPECT_EQ(r.unit, "ms");
      EXPECT_EQ(r.channels.size(), 1u);
    }
  }
  EXPECT_TRUE(Probe(cases[1].url, {}).message.ends_with("unsupported protocol scheme \"\""));
  // A password in the URL never reaches the message.
  auto masked = Probe(fmt::format("http://mon:s3cret@127.0.0.1:{}/", port), {});
  EXPECT_EQ(masked.message.find("s3cret"), std::string::npos) << masked.message;
  EXPECT_NE(masked.message.find("mon:"), std::string::npos) << masked.message;
  auto r = Probe(cases[0].url, {{"method", "G T"}});
  EXPECT_EQ(r.status, "unknown");
  EXPECT_EQ(r.message, R"(build request: net/http: invalid method "G T")");
}

TEST(Http, TimeLimitAndContextEnd) {
  HttpServer slow([](const HttpRequest&) { return HttpResponse{200, {}, "late", milliseconds(3000)}; });
  auto r = Probe(slow.URL("/"), {{"timeout_ms", "200"}});
  EXPECT_EQ(r.status, "crit");
  EXPECT_TRUE(r.message.starts_with("request failed: ")) << r.message;
  EXPECT_GE(r.value, 190);
  EXPECT_LT(r.value, 2000);

  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(150));
  auto start = steady_clock::now();
  r = Probe(slow.URL("/"), {}, ctx);
  EXPECT_LT(steady_clock::now() - start, milliseconds(1000));
  EXPECT_EQ(r.status, "crit");
  EXPECT_TRUE(r.message.ends_with("context deadline exceeded")) << r.message;
  cancel();
}

TEST(Http, TLSVerification) {
  std::time_t now = std::time(nullptr);
  testing::CertAuthority ca;
  testing::TempDir dir;
  std::string ca_file = dir.Write("ca.pem", ca.cert_pem());
  HttpServer trusted([](const HttpRequest&) { return HttpResponse{200, {}, "ok"}; },
                     testing::ServerTLS(ca.Issue({"127.0.0.1"}, now - 3600, now + 86400)));
  HttpServer self([](const HttpRequest&) { return HttpResponse{200, {}, "ok"}; },
                  testing::ServerTLS(testing::SelfSigned({"127.0.0.1"}, now - 3600, now + 86400)));

  EXPECT_EQ(Probe(trusted.URL("/"), {}, Context::Background(), {ca_file}).status, "ok");
  EXPECT_EQ(Probe(trusted.URL("/"), {}).status, "crit");  // unknown to the system's roots
  struct Case {
    const char* verify;
    const char* status;
  } cases[] = {{nullptr, "crit"}, {"no", "ok"}, {"0", "ok"}, {"FALSE", "ok"}, {"off", "crit"}, {"true", "crit"}};
  for (const auto& c : cases) {
    sensor::Params p;
    if (c.verify) p["verify_tls"] = c.verify;
    auto r = Probe(self.URL("/"), p, Context::Background(), {ca_file});
    EXPECT_EQ(r.status, c.status) << (c.verify ? c.verify : "(absent)") << ": " << r.message;
  }
}

}  // namespace
}  // namespace bc::plugins
