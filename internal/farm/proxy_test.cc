// The write proxy over stand-in control servers on loopback.
#include "farm/proxy.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "farm/testing/fake_control.h"
#include "http/testing/http_client.h"

namespace bc::farm {
namespace {

using http::testing::Fetch;
using http::testing::Headers;
using http::testing::Reply;
using nlohmann::json;
using testing::FakeControl;
using testing::RunFarm;

json Body(const Reply& r) { return json::parse(r.body, nullptr, /*allow_exceptions=*/false); }

// A control server that answers a write with 201 and the body it got, a
// DELETE with 204, and sets two cookies.
void Echo(const FakeControl::Seen& s, http::Response& res) {
  if (s.target == "/health") return res.JSONText(200, "{}");
  if (s.method == "DELETE") return res.Status(204);
  res.headers.insert("Set-Cookie", "a=1");
  res.headers.insert("Set-Cookie", "b=2");
  res.SetHeader("X-Upstream", "yes");
  res.JSONText(201, json({{"method", s.method}, {"target", s.target}, {"body", s.body}}).dump());
}

class FarmProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    FarmConfig cfg = DefaultConfig();
    // The second node's id is the first node's url: the first one wins.
    cfg.nodes = {{"one", "One", one_.URL(), "key-one"},
                 {one_.URL(), "Two", two_.URL(), ""}};
    farm_ = std::make_unique<RunFarm>(cfg);
    ASSERT_NE(farm_->Port(), 0) << farm_->error();
  }

  Reply Proxy(const std::string& method, const std::string& query, Headers h = {}, const std::string& body = "") {
    return Fetch(farm_->Port(), method, "/api/farm/proxy" + query, h, body);
  }

  FakeControl one_{Echo};
  FakeControl two_{Echo};
  std::unique_ptr<RunFarm> farm_;
};

TEST_F(FarmProxy, ForwardsToTheNamedServerWithItsKey) {
  Reply r = Proxy("POST", "?instance=one&path=/ignored",
                  {{"X-Proxy-Path", "/api/devices?x=1"},
                   {"Content-Type", "application/json"},
                   {"X-Tenant-ID", "t1"},
                   {"authorization", "Bearer user-token"},
                   {"X-Farm-Secret", "whatever"},
                   {"X-Control-Secret", "callers-own"},
                   {"Connection", "X-Hop"},
                   {"X-Hop", "dropped"}},
                  R"({"name":"d"})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(Body(r), json({{"method", "POST"}, {"target", "/api/devices?x=1"}, {"body", R"({"name":"d"})"}}));
  EXPECT_EQ(r.HeaderValues("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(r.Header("x-upstream"), "yes");

  auto calls = one_.Calls();
  ASSERT_EQ(calls, std::vector<std::string>{"POST /api/devices?x=1"});
  const auto seen = one_.seen().back();
  EXPECT_EQ(seen.Header("X-Control-Secret"), "key-one");
  EXPECT_EQ(seen.Header("X-Tenant-ID"), "t1");
  EXPECT_EQ(seen.Header("Content-Type"), "application/json");
  for (const char* gone : {"Authorization", "X-Farm-Secret", "X-Hop"}) EXPECT_FALSE(seen.Has(gone)) << gone;
  EXPECT_TRUE(two_.Calls().empty());
}

TEST_F(FarmProxy, ExactUrlOrIdAndTheServersOwnAnswers) {
  // By URL; a node without a key passes the caller's own control secret on.
  Reply put = Proxy("PUT", "?instance=" + two_.URL() + "&path=/api/devices/9", {{"X-Control-Secret", "callers"}});
  EXPECT_EQ(put.status, 201);
  EXPECT_EQ(two_.seen().back().Header("X-Control-Secret"), "callers");
  EXPECT_EQ(two_.Calls(), std::vector<std::string>{"PUT /api/devices/9"});

  Reply del = Proxy("DELETE", "?instance=one&path=/api/devices/9");
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  EXPECT_EQ(Proxy("PATCH", "?instance=one&path=/x").status, 201);

  // A GET is no proxy call: it gets the page.
  Reply get = Fetch(farm_->Port(), "GET", "/api/farm/proxy?instance=one&path=/api/devices");
  EXPECT_EQ(get.status, 200);
  EXPECT_NE(get.body.find("<title>Brindlecot Farm</title>"), std::string::npos);
  EXPECT_EQ(one_.Calls().size(), 2u);
}

TEST_F(FarmProxy, BadRequestsForwardNothing) {
  struct Case {
    std::string query;
    Headers headers;
    std::string error;  // the whole text, or its beginning when it ends in "..."
  };
  const std::string one = "?instance=one&path=";
  const Case cases[] = {
      {"?path=/api/devices", {}, "instance query parameter is required"},
      {"?instance=nope&path=/x", {}, "unknown instance \"nope\"; add it to the farm config or use exact URL"},
      {"?instance=" + one_.URL() + "/&path=/x", {},
       "unknown instance \"" + one_.URL() + "/\"; add it to the farm config or use exact URL"},
      {"?instance=one", {}, "path query parameter or X-Proxy-Path header is required"},
      {"?instance=one", {{"X-Proxy-Path", "/api/../admin"}}, "invalid proxy path: ..."},
      {one + "/api/%2e%2e/admin", {}, "invalid proxy path: ..."},
      // The query parameter is decoded once on its way in: "%252f" is "%2f".
      {one + "/api%252fdevices", {}, "invalid proxy path: encoded slash or backslash"},
      {"?instance=one", {{"X-Proxy-Path", "/api%2Fdevices"}}, "invalid proxy path: encoded slash or backslash"},
      {"?instance=one", {{"X-Proxy-Path", "/api%5cdevices"}}, "invalid proxy path: encoded slash or backslash"},
      {"?instance=one", {{"X-Proxy-Path", "//evil.example/x"}}, "invalid proxy path: ..."},
      {"?instance=one", {{"X-Proxy-Path", "@evil.example/x"}}, "invalid proxy path: ..."},
      {"?instance=one", {{"X-Proxy-Path", "/x@evil.example"}}, "invalid proxy path: \"@\" in the path"},
      {"?instance=one", {{"X-Proxy-Path", "http://evil.example/x"}}, "invalid proxy path: ..."},
      {"?instance=one", {{"X-Proxy-Path", "/x#frag"}}, "invalid proxy path: ..."},
      {"?instance=one", {{"X-Proxy-Path", "/x%zz"}}, "invalid proxy path: malformed percent escape"},
      {"?instance=one", {{"X-Proxy-Path", "/x\\..\\y"}}, "invalid proxy path: backslash"},
  };
  for (const auto& c : cases) {
    Reply r = Proxy("POST", c.query, c.headers, "{}");
    EXPECT_EQ(r.status, 400) << c.query << " " << r.body;
    std::string got = Body(r).value("error", "");
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(got.starts_with(c.error.substr(0, c.error.size() - 3))) << c.query << ": " << got;
    } else {
      EXPECT_EQ(got, c.error) << c.query;
    }
  }
  EXPECT_TRUE(one_.Calls().empty());
  EXPECT_TRUE(two_.Calls().empty());
}

// The server's answer is passed on as it arrives, never held whole: the
// caller has the first megabytes while the server still holds the rest.
// (One-byte marks: the farm's chunks may cut a longer one.)
TEST(FarmProxyUpstream, AnswersArePassedOnAsTheyArrive) {
  const std::string first(size_t{4} << 20, 'x');
  FakeControl* gate = nullptr;
  FakeControl up([&](const FakeControl::Seen& s, http::Response& res) {
    if (s.target == "/health") return res.JSONText(200, "{}");
    res.status = 200;
    if (!res.BeginStream() || !res.WriteStream(first + "!")) return;
    gate->WaitGate();
    res.WriteStream("#");
  });
  gate = &up;
  FarmConfig cfg = DefaultConfig();
  cfg.nodes = {{"up", "Up", up.URL(), ""}};
  RunFarm farm(cfg);
  ASSERT_NE(farm.Port(), 0) << farm.error();

  http::testing::RawConn conn(farm.Port());
  ASSERT_TRUE(conn.Send("POST /api/farm/proxy?instance=up&path=/api/stream HTTP/1.1\r\nHost: x\r\n"
                        "Content-Length: 0\r\nConnection: close\r\n\r\n"));
  std::string got = conn.ReadUntil("!", std::chrono::seconds(60));
  up.OpenGate();
  EXPECT_NE(got.find('!'), std::string::npos) << got.size() << " bytes before the gate";
  EXPECT_NE(conn.ReadAll(std::chrono::seconds(60)).find('#'), std::string::npos);
}

TEST(FarmProxyURL, BuiltByParsingAndKeptOnTheServer) {
  struct Case {
    std::string base, path, want;  // want "" for a refusal
  };
  const Case cases[] = {
      {"http://10.0.0.1:28090", "/api/devices?a=1&b=%20", "http://10.0.0.1:28090/api/devices?a=1&b=%20"},
      {"http://10.0.0.1:28090/prefix/", "/api/x", "http://10.0.0.1:28090/prefix/api/x"},
      {"https://ctl.example", "/api/alerts/1/ack", "https://ctl.example/api/alerts/1/ack"},
      {"http://10.0.0.1:28090", "/a/./b", ""},
      {"http://10.0.0.1:28090", "/a b", ""},
      {"http://10.0.0.1:28090", "/\xc3\xa9", ""},
  };
  for (const auto& c : cases) {
    auto got = ProxyURL(c.base, c.path);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.path;
    } else {
      ASSERT_TRUE(got) << c.path << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
  auto bad_base = ProxyURL("::not a url", "/x");
  ASSERT_FALSE(bad_base);
  EXPECT_TRUE(bad_base.error().Message().starts_with("parse ")) << bad_base.error().Message();
}

TEST(FarmProxyUpstream, UnreachableIs502AndABrokenUrlIs500) {
  FarmConfig cfg = DefaultConfig();
  cfg.nodes = {{"gone", "Gone", "http://127.0.0.1:9", ""}, {"broken", "Broken", "::not a url", ""}};
  RunFarm farm(cfg);
  ASSERT_NE(farm.Port(), 0) << farm.error();
  Reply gone = Fetch(farm.Port(), "POST", "/api/farm/proxy?instance=gone&path=/api/devices", {}, "{}");
  EXPECT_EQ(gone.status, 502);
  EXPECT_TRUE(Body(gone).value("error", "").starts_with("upstream error: ")) << gone.body;
  Reply broken = Fetch(farm.Port(), "POST", "/api/farm/proxy?instance=broken&path=/api/devices", {}, "{}");
  EXPECT_EQ(broken.status, 500);
  EXPECT_TRUE(Body(broken).value("error", "").starts_with("build upstream request: ")) << broken.body;
}

// A request whose own deadline comes before the proxy's time-out (as the
// HTTP server's limit for the answer does): the forwarded call to a server
// that never answers gives up early enough that the 502 is decided while
// the request can still be answered.
TEST(FarmProxyUpstream, GivesUpBeforeTheRequestsDeadline) {
  testing::SilentPeer silent;
  ASSERT_TRUE(silent.ok());
  FarmConfig cfg = DefaultConfig();
  cfg.nodes = {{"silent", "Silent", silent.URL(), ""}};
  http::Request req;
  req.msg.method(boost::beast::http::verb::post);
  req.raw_query = "instance=silent&path=/api/devices";
  req.msg.target("/api/farm/proxy?" + req.raw_query);
  req.path = req.raw_path = "/api/farm/proxy";
  auto [ctx, cancel] = WithTimeout(Context::Background(), kProxyAnswerMargin + std::chrono::seconds(3));
  req.ctx = ctx;
  http::Response res;
  HandleWriteProxy(cfg, req, res);
  EXPECT_FALSE(ctx.Done());
  cancel();
  EXPECT_EQ(res.status, 502);
  EXPECT_TRUE(res.body.starts_with(R"({"error":"upstream error: )")) << res.body;
  EXPECT_EQ(silent.Requests(), 1);
}

}  // namespace
}  // namespace bc::farm
