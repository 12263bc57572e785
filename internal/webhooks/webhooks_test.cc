// Signed webhook deliveries against local receivers: the signature a
// receiver checks, the body every endpoint shares, the attempts on network
// and HTTP failures, and the log lines, which never show an endpoint's path.
#include "webhooks/webhooks.h"

#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "base/testing/log_capture.h"
#include "testing/receiver.h"
#include "webhooks/testing/signature.h"

namespace bc::webhooks {
namespace {

using namespace std::chrono_literals;
using bc::testing::Receiver;
using bc::testing::Conn;
using bc::testing::TcpServer;
using testing::CheckSignature;
using testing::Signature;

// Targets handed over as they are, or a failure.
class FixedTargets : public TargetSource {
 public:
  std::vector<Target> targets;
  std::optional<Error> fail;
  std::vector<std::string> asked;  // "tenant/event"
  StatusOr<std::vector<Target>> WebhookListActive(const Context&, const std::string& tenant,
                                                  const std::string& event) override {
    asked.push_back(tenant + "/" + event);
    if (fail) return bc::Fail(*fail);
    return targets;
  }
};

// Runs each delivery on the calling thread, so a Dispatch has ended its
// deliveries when it returns.
Sender::Spawn Inline() {
  return [](std::function<void(const Context&)> task) { task(Context::Background()); };
}

AlertEvent Fired() {
  AlertEvent e;
  e.event = "alert.triggered";
  e.timestamp = *ParseRFC3339("2024-05-01T10:00:00.25+02:00");
  e.tenant_id = "t-1";
  e.alert = {.id = "a-1", .sensor_name = "ping", .device_name = "web-1", .device_address = "10.0.0.5",
             .status = "down", .severity = "critical", .message = "host down", .value = 1.5,
             .threshold = 1, .unit = "ms"};
  return e;
}

TEST(WebhookSign, ReceiversVerifyEachEndpointsSignatureOverTheSameBytes) {
  Receiver alpha, beta, plain;
  FixedTargets src;
  src.targets = {{"1", alpha.URL("/in/a"), "alpha-secret", {}},
                 {"2", beta.URL("/in/b"), "beta-secret", {}},
                 {"3", plain.URL("/in/c"), "", {}}};
  Sender sender(&src, Inline());
  sender.Dispatch(Context::Background(), Fired());

  EXPECT_EQ(src.asked, std::vector<std::string>{"t-1/alert.triggered"});
  auto a = alpha.Requests(), b = beta.Requests(), c = plain.Requests();
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(a[0].body,
            R"({"event":"alert.triggered","timestamp":"2024-05-01T10:00:00.25+02:00","tenant_id":"t-1",)"
            R"("alert":{"id":"a-1","sensor_name":"ping","device_name":"web-1","device_address":"10.0.0.5",)"
            R"("status":"down","severity":"critical","message":"host down","value":1.5,"threshold":1,"unit":"ms"}})");
  EXPECT_EQ(a[0].body, b[0].body);
  EXPECT_EQ(a[0].body, c[0].body);
  EXPECT_EQ(CheckSignature(a[0], "alpha-secret"), Signature::kValid);
  EXPECT_EQ(CheckSignature(b[0], "beta-secret"), Signature::kValid);
  EXPECT_EQ(CheckSignature(a[0], "beta-secret"), Signature::kInvalid);
  EXPECT_NE(a[0].Header("x-brindlecot-signature"), b[0].Header("x-brindlecot-signature"));
  EXPECT_EQ(CheckSignature(c[0], ""), Signature::kAbsent);
  for (const auto& r : {a[0], b[0], c[0]}) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.Header("content-type"), "application/json");
    EXPECT_EQ(r.Header("user-agent"), "Brindlecot-Webhook/1.0");
  }
}

// Reads one HTTP request off a raw connection (head and Content-Length body).
void ReadRequest(Conn& c) {
  std::string in;
  char buf[4096];
  size_t want = std::string::npos;
  while (want == std::string::npos || in.size() < want) {
    size_t n = c.Read(buf, sizeof buf);
    if (n == 0) return;
    in.append(buf, n);
    auto end = in.find("\r\n\r\n");
    if (end == std::string::npos || want != std::string::npos) continue;
    auto cl = in.find("Content-Length: ");
    size_t len = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
    want = end + 4 + len;
  }
}

// A raw peer whose connection number i (from 0) is handled by `script`.
class RawPeer {
 public:
  explicit RawPeer(std::function<void(Conn&, int)> script)
      : server_([this, script](Conn& c) { script(c, n_++); }) {}
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
  int port() const { return server_.port(); }
  int connections() const { return server_.accepted(); }

 private:
  std::atomic<int> n_{0};
  TcpServer server_;
};

void Drop(Conn& c) { ReadRequest(c); }
void Answer204(Conn& c) {
  ReadRequest(c);
  c.WriteAll("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
}
void Hang(Conn& c) {
  ReadRequest(c);
  c.server().Sleep(60s);
}

TEST(WebhookAttempts, TwoOnANetworkErrorOneOnAnHttpError) {
  const std::string token = "/hooks/T0/tok-123?sig=v";
  struct Case {
    std::string name;
    std::function<void(Conn&, int)> script;
    int connections;
    std::vector<std::string> logs;  // in order, after "[webhooks] "
  };
  auto status = [](int code) {
    return [code](Conn& c, int) {
      ReadRequest(c);
      c.WriteAll("HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    };
  };
  std::vector<Case> cases = {
      {"answers 201", status(201), 1, {"delivered to {} (attempt 1)"}},
      {"answers 500", status(500), 1, {"delivery failed (non-retryable) url={}: endpoint returned HTTP 500"}},
      {"answers 400", status(400), 1, {"delivery failed (non-retryable) url={}: endpoint returned HTTP 400"}},
      {"closes without answer", [](Conn& c, int) { Drop(c); }, 2,
       {"delivery failed (will retry) url={} attempt=1: Post \"{}\": ", "delivery failed (gave up) url={}: "}},
      {"closes once, then answers", [](Conn& c, int i) { i == 0 ? Drop(c) : Answer204(c); }, 2,
       {"delivery failed (will retry) url={} attempt=1: ", "delivered to {} (attempt 2)"}},
      {"never answers", [](Conn& c, int) { Hang(c); }, 2,
       {"delivery failed (will retry) url={} attempt=1: ", "delivery failed (gave up) url={}: "}},
      {"redirects to another host", [&](Conn& c, int) {
         ReadRequest(c);
         c.WriteAll("HTTP/1.1 307 X\r\nLocation: http://localhost:1/x\r\nContent-Length: 0\r\n\r\n");
       }, 1, {"delivery failed (non-retryable) url={}: build request: Post \"{}\": redirect to another host"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bc::testing::LogCapture log;
    RawPeer peer(c.script);
    FixedTargets src;
    src.targets = {{"1", peer.URL(token), "s", {}}};
    Sender sender(&src, Inline(), {.request_timeout = 500ms});
    sender.Dispatch(Context::Background(), Fired());
    EXPECT_EQ(peer.connections(), c.connections);
    const std::string base = peer.URL("");
    auto lines = log.All();
    ASSERT_EQ(lines.size(), c.logs.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string want = "[webhooks] " + c.logs[i];
      for (auto at = want.find("{}"); at != std::string::npos; at = want.find("{}")) want.replace(at, 2, base);
      EXPECT_NE(lines[i].find(want), std::string::npos) << lines[i] << "\nwant: " << want;
      EXPECT_EQ(lines[i].find("tok-123"), std::string::npos) << lines[i];
      EXPECT_EQ(lines[i].find("sig=v"), std::string::npos) << lines[i];
    }
  }
}

TEST(WebhookEvent, EncodingRules) {
  AlertEvent e;
  e.event = "alert.resolved";
  e.timestamp = *ParseRFC3339("2024-05-01T10:00:00Z");
  e.tenant_id = "t";
  e.alert.id = "a";
  auto json = EncodeEvent(e);
  ASSERT_TRUE(json) << json.error().Message();
  // value and threshold of 0 and empty texts are left out; severity is not.
  EXPECT_EQ(*json, R"({"event":"alert.resolved","timestamp":"2024-05-01T10:00:00Z","tenant_id":"t",)"
                   R"("alert":{"id":"a","severity":""}})");

  struct Bad {
    double value, threshold;
    const char* want;
  } bad[] = {{std::nan(""), 0, "json: unsupported value: NaN"},
             {0, INFINITY, "json: unsupported value: +Inf"},
             {-INFINITY, 1, "json: unsupported value: -Inf"}};
  for (const auto& b : bad) {
    e.alert.value = b.value;
    e.alert.threshold = b.threshold;
    auto r = EncodeEvent(e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), b.want);
  }
}

TEST(WebhookDispatch, WhatDropsAnEventOrAnEndpoint) {
  Receiver rx;
  FixedTargets src;
  src.targets = {{"1", rx.URL("/a"), "s", {}}};
  Sender sender(&src, Inline());

  {  // A value that cannot be encoded: nobody receives the event.
    bc::testing::LogCapture log;
    auto e = Fired();
    e.alert.value = std::nan("");
    sender.Dispatch(Context::Background(), e);
    EXPECT_TRUE(rx.Requests().empty());
    auto lines = log.All();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[webhooks] marshal event tenant=t-1 event=alert.triggered: json: unsupported value: NaN"),
              std::string::npos) << lines[0];
  }
  {  // The look-up fails.
    bc::testing::LogCapture log;
    src.fail = Error::New("db down");
    sender.Dispatch(Context::Background(), Fired());
    src.fail.reset();
    EXPECT_TRUE(rx.Requests().empty());
    EXPECT_EQ(log.Count("[webhooks] WebhookListActive tenant=t-1 event=alert.triggered: db down"), 1u);
  }
  {  // A secret that did not open is never replaced by an unsigned post.
    bc::testing::LogCapture log;
    src.targets[0].secret = "";
    src.targets[0].secret_error = Error::New("decrypt webhook secret: cipher: message authentication failed");
    sender.Dispatch(Context::Background(), Fired());
    EXPECT_TRUE(rx.Requests().empty());
    EXPECT_EQ(log.Count("delivery failed (non-retryable) url=" + rx.URL("") + ": open secret: decrypt webhook"), 1u);
  }
  {  // A zero time stamp carries the dispatch time in UTC.
    src.targets[0].secret_error.reset();
    auto e = Fired();
    e.timestamp = Time{};
    auto before = Time::Now();
    sender.Dispatch(Context::Background(), e);
    auto after = Time::Now();
    ASSERT_EQ(rx.Requests().size(), 1u);
    std::string ts = rx.Json(0)["timestamp"];
    EXPECT_TRUE(ts.ends_with("Z")) << ts;
    auto t = ParseRFC3339(ts);
    ASSERT_TRUE(t);
    EXPECT_FALSE(*t < before);
    EXPECT_FALSE(after < *t);
  }
}

TEST(WebhookSendTest, OneAttemptWithTheRequestsContext) {
  RawPeer peer([](Conn& c, int) { Drop(c); });
  Receiver rx;
  rx.Route("/", {401});
  Sender sender(nullptr, Inline());
  auto body = TestEventBody(Time::Now());
  auto j = nlohmann::json::parse(body);
  EXPECT_EQ(j["event"], "test");
  EXPECT_EQ(j["message"], "This is a test webhook from Brindlecot");

  auto st = sender.SendTest(Context::Background(), peer.URL("/x"), "s", body);
  ASSERT_FALSE(st);
  EXPECT_FALSE(IsNetworkError(st.error()));
  EXPECT_EQ(peer.connections(), 1);

  st = sender.SendTest(Context::Background(), rx.URL("/x"), "", body);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "endpoint returned HTTP 401");
  ASSERT_EQ(rx.Requests().size(), 1u);
  EXPECT_EQ(CheckSignature(rx.Requests()[0], ""), Signature::kAbsent);

  st = sender.SendTest(Context::Background(), "ftp://example.com/x", "", body);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "build request: Post \"ftp://example.com\": unsupported protocol scheme \"ftp\"");
}

TEST(WebhookURL, OnlyAbsoluteHttpAndHttpsWithoutCredentials) {
  struct Case {
    const char* url;
    const char* want;  // "" when accepted
  } cases[] = {
      {"https://hooks.example.com/in/abc?x=1", ""},
      {"http://10.0.0.5:8080/hook", ""},
      {"ftp://hooks.example.com/x", "url must be an absolute http or https URL"},
      {"hooks.example.com/x", "url must be an absolute http or https URL"},
      {"https:///x", "url must be an absolute http or https URL"},
      {"https://user:pw@hooks.example.com/x", "url must not carry credentials"},
      {"https://hooks.example.com/a b", "url must not contain blanks or control characters"},
      {"https://hooks.example.com/a\r\nX-Injected: 1", "url must not contain blanks or control characters"},
  };
  for (const auto& c : cases) {
    auto st = CheckURL(c.url);
    if (*c.want == 0) {
      EXPECT_TRUE(st) << c.url;
    } else {
      ASSERT_FALSE(st) << c.url;
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
}

}  // namespace
}  // namespace bc::webhooks
