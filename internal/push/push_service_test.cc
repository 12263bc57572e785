// The push sender against a local push service that decrypts every message
// and checks its VAPID token: what a push service receives, and what the
// sender does with each answer (retry, shrink, prune, Retry-After).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/testing/log_capture.h"
#include "push/dispatcher.h"
#include "push/ece.h"
#include "push/payload.h"
#include "testing/push_service.h"

namespace bc::push {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::PushService;

constexpr char kPublic[] = "BP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A8";
constexpr char kPrivate[] = "yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw";

class RecordingStore : public UnsubscribeStore {
 public:
  std::vector<std::string> touched, pruned;
  std::optional<Error> prune_error;
  Status PushSubscriptionDeleteByEndpointAny(const Context&, const std::string& endpoint) override {
    pruned.push_back(endpoint);
    if (prune_error) return Fail(*prune_error);
    return Ok();
  }
  Status PushSubscriptionTouch(const Context&, const std::string& id) override {
    touched.push_back(id);
    return Ok();
  }
};

class PushServiceTest : public ::testing::Test {
 protected:
  std::unique_ptr<Dispatcher> Make(UnsubscribeStore* store, EndpointPolicy policy, std::string ca_file = "") {
    auto d = Dispatcher::New(store, {.public_key = kPublic,
                                     .private_key = kPrivate,
                                     .subject = "ops@example.com",
                                     .policy = policy,
                                     .ca_file = std::move(ca_file),
                                     .wait = [this](const Context& ctx, std::chrono::milliseconds w) {
                                       waits_.push_back(w);
                                       return wait_(ctx, w);
                                     }});
    EXPECT_TRUE(d) << d.error().Message();
    return d ? std::move(*d) : nullptr;
  }
  static std::string AlertMessage(size_t body_len) {
    return EncodePayload({.title = "web-1", .body = std::string(body_len, 'b'), .url = "/monitor?alert_id=a-1",
                          .severity = "critical", .tag = "s-1", .timestamp = 1700000000});
  }

  bc::testing::CertAuthority ca_;
  bc::testing::TempDir dir_;
  std::vector<std::chrono::milliseconds> waits_;
  std::function<bool(const Context&, std::chrono::milliseconds)> wait_ = [](const Context&, auto) { return true; };
  EndpointPolicy loopback_{.allow_loopback_http = true};
};

TEST_F(PushServiceTest, TheServiceDecryptsTheMessageAndVerifiesTheToken) {
  PushService svc(&ca_, {.count = 1, .tls = true, .vapid_key = kPublic});
  START_PUSH_SERVICE(svc);
  RecordingStore store;
  auto d = Make(&store, EndpointPolicy{}, dir_.Write("ca.pem", ca_.cert_pem()));
  const std::string message = AlertMessage(40) + std::string("\xE2\x9A\xA0");  // not even JSON: sent as it is
  auto sub = svc.Subscription(0);
  ASSERT_TRUE(sub.endpoint.starts_with("https://"));

  auto st = d->Send(Context::Background(), sub, message);
  ASSERT_TRUE(st) << st.error().Message();
  auto got = svc.Received();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_FALSE(got[0].contains("error")) << got[0].dump();
  EXPECT_EQ(got[0]["payload"], message);
  EXPECT_EQ(got[0]["body_len"], 4096);
  const auto& h = got[0]["headers"];
  EXPECT_EQ(h["content-encoding"], "aes128gcm");
  EXPECT_EQ(h["content-type"], "application/octet-stream");
  EXPECT_EQ(h["ttl"], "30");
  EXPECT_FALSE(h.contains("topic"));
  EXPECT_FALSE(h.contains("urgency"));
  EXPECT_EQ(got[0]["vapid"]["aud"], svc.base_url());
  EXPECT_EQ(got[0]["vapid"]["sub"], "mailto:ops@example.com");
  EXPECT_EQ(store.touched, std::vector<std::string>{"sub-0"});

  // The largest payload that fits, and one byte more.
  ASSERT_TRUE(d->Send(Context::Background(), sub, std::string(kMaxPayload, 'x')));
  EXPECT_EQ(svc.Received().back()["payload"], std::string(kMaxPayload, 'x'));
  auto over = d->Send(Context::Background(), sub, std::string(kMaxPayload + 1, 'x'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "push: send: payload has exceeded the maximum length");
  EXPECT_EQ(svc.Received().size(), 2u);
}

TEST_F(PushServiceTest, EachAnswerOfThePushService) {
  const auto small = AlertMessage(10);    // under 512 bytes
  const auto large = AlertMessage(600);   // above; its body shrinks to 80 bytes + "…"
  struct Case {
    std::string name, script, payload;
    std::string want_error;  // "" for success
    size_t requests;
    // Retry-After waits exactly; the others from the value up to half a second more.
    std::vector<std::chrono::milliseconds> waits;
    bool touched, pruned;
  };
  std::vector<Case> cases = {
      {"201", "201", small, "", 1, {}, true, false},
      {"404", "404", small, "push: subscription gone (404): scripted 404", 1, {}, false, true},
      {"410", "410", small, "push: subscription gone (410): scripted 410", 1, {}, false, true},
      {"413 small", "413", small, "push: payload too large (413)", 1, {}, false, false},
      {"413 then shrunk", "413,201", large, "", 2, {}, true, false},
      {"413 twice", "413,413", large, "push: payload too large (413)", 2, {}, false, false},
      {"429 with Retry-After", "429:5,201", small, "", 2, {5s}, true, false},
      {"429 four times", "429,429,429,429", small, "push: rate limited (429), gave up after 4 attempts", 4,
       {1s, 2s, 4s}, false, false},
      {"500", "500", small, "push: endpoint returned 500: scripted 500", 1, {}, false, false},
  };
  // One subscription of the service per case, each with its own script.
  PushService::Options opts{.count = static_cast<int>(cases.size()), .vapid_key = kPublic};
  for (size_t i = 0; i < cases.size(); ++i) opts.script[static_cast<int>(i)] = cases[i].script;
  PushService svc(nullptr, opts);
  START_PUSH_SERVICE(svc);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    RecordingStore store;
    waits_.clear();
    auto d = Make(&store, loopback_);
    auto sub = svc.Subscription(static_cast<int>(i));
    auto st = d->Send(Context::Background(), sub, c.payload);
    if (c.want_error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want_error);
    }
    std::vector<json> got;
    for (auto& r : svc.Received())
      if (r["index"] == i) got.push_back(r);
    ASSERT_EQ(got.size(), c.requests);
    for (const auto& r : got) EXPECT_FALSE(r.contains("error")) << r.dump();
    ASSERT_EQ(waits_.size(), c.waits.size());
    for (size_t i = 0; i < waits_.size(); ++i) {
      if (c.script.find(':') != std::string::npos) {
        EXPECT_EQ(waits_[i], c.waits[i]);  // Retry-After honoured as given
      } else {
        EXPECT_GE(waits_[i], c.waits[i]);
        EXPECT_LT(waits_[i], c.waits[i] + 500ms);
      }
    }
    EXPECT_EQ(store.touched.size(), c.touched ? 1u : 0u);
    EXPECT_EQ(store.pruned, c.pruned ? std::vector<std::string>{sub.endpoint} : std::vector<std::string>{});
    if (c.name == "413 then shrunk") {
      auto first = DecodePayload(got[0]["payload"].get<std::string>());
      auto second = DecodePayload(got[1]["payload"].get<std::string>());
      ASSERT_TRUE(first && second);
      EXPECT_EQ(first->body, std::string(600, 'b'));
      EXPECT_EQ(second->body, std::string(80, 'b') + "\xE2\x80\xA6");
      EXPECT_EQ(second->url, "/monitor?alert_id=a-1");
    }
  }
}

TEST_F(PushServiceTest, AContextThatEndsWhileWaitingEndsTheSend) {
  PushService svc(nullptr, {.count = 1, .script = {{0, "429:30,201"}}});
  START_PUSH_SERVICE(svc);
  auto [ctx, cancel] = WithCancel(Context::Background());
  wait_ = [&cancel](const Context& c, std::chrono::milliseconds w) {
    cancel();  // the caller gives up during the wait
    return c.SleepFor(w);
  };
  auto d = Make(nullptr, loopback_);
  auto st = d->Send(ctx, svc.Subscription(0), "{}");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrCanceled())) << st.error().Message();
  EXPECT_EQ(svc.Received().size(), 1u);
  EXPECT_EQ(waits_, std::vector<std::chrono::milliseconds>{30s});
}

TEST_F(PushServiceTest, WithoutAStoreNothingIsTouchedOrPruned) {
  PushService svc(nullptr, {.count = 2, .script = {{1, "410"}}});
  START_PUSH_SERVICE(svc);
  auto d = Make(nullptr, loopback_);
  EXPECT_TRUE(d->Send(Context::Background(), svc.Subscription(0), "{}"));
  EXPECT_FALSE(d->Send(Context::Background(), svc.Subscription(1), "{}"));
}

TEST_F(PushServiceTest, RefusedEndpointsAndTheLogNeverShowTheirPath) {
  PushService svc(nullptr, {.count = 1, .script = {{0, "410"}}});
  START_PUSH_SERVICE(svc);
  auto sub = svc.Subscription(0);
  const std::string path = sub.endpoint.substr(svc.base_url().size());

  // Plain http without the loopback permission: nothing is sent.
  auto strict = Make(nullptr, EndpointPolicy{});
  auto st = strict->Send(Context::Background(), sub, "{}");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "push: send: push endpoint must use https");
  EXPECT_TRUE(svc.Received().empty());

  // A malformed key fails before any request.
  auto bad = sub;
  bad.auth = "c2hvcnQ";  // "short"
  auto d = Make(nullptr, loopback_);
  st = d->Send(Context::Background(), bad, "{}");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "push: send: auth secret must be 16 bytes, got 5");

  // A failed prune is logged, by its error only.
  bc::testing::LogCapture log;
  RecordingStore store;
  store.prune_error = Error::New("db down");
  auto pruning = Make(&store, loopback_);
  st = pruning->Send(Context::Background(), sub, "{}");
  ASSERT_FALSE(st);
  EXPECT_EQ(log.Count("[push] prune dead subscription: db down"), 1u);
  EXPECT_EQ(st.error().Message().find(path), std::string::npos);
  for (const auto& line : log.All()) EXPECT_EQ(line.find(path), std::string::npos) << line;

  // A closed port: the transport's error names the host only.
  auto gone = sub;
  gone.endpoint = "http://127.0.0.1:1" + path;
  st = d->Send(Context::Background(), gone, "{}");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("push: send: Post \"http://127.0.0.1:1\": ")) << st.error().Message();
  EXPECT_EQ(st.error().Message().find(path), std::string::npos);
}

}  // namespace
}  // namespace bc::push
