// Web Push pieces without a peer: the encryption against the example of
// RFC 8291, the VAPID token's claims, the alert message and its shrinking,
// the wait after a 429, and the checks of a subscription.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "push/dispatcher.h"
#include "push/ece.h"
#include "push/payload.h"
#include "push/subscribe_limiter.h"
#include "push/subscription.h"
#include "push/vapid.h"

namespace bc::push {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string D(std::string_view b64) { return Base64DecodeAny(b64).value(); }

// The example message of RFC 8291, section 5 and appendix A.
constexpr std::string_view kAsPrivate = "yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw";
constexpr std::string_view kAsPublic =
    "BP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A8";
constexpr std::string_view kUaPrivate = "q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLcM94";
constexpr std::string_view kUaPublic =
    "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4";
constexpr std::string_view kAuth = "BTBZMqHH6r4Tts7J_aSIgg";

TEST(PushEncryption, ReproducesTheExampleOfRfc8291) {
  auto as = P256Key::FromPrivate(D(kAsPrivate));
  ASSERT_TRUE(as) << as.error().Message();
  EXPECT_EQ(Base64URLEncode(as->public_point()), kAsPublic);
  auto ua = P256Key::FromPrivate(D(kUaPrivate));
  ASSERT_TRUE(ua);
  EXPECT_EQ(Base64URLEncode(ua->public_point()), kUaPublic);

  EceInputs in{.sender_key = &*as, .salt = D("DGv6ra1nlYgDCS1FRnbzlw"), .body_size = 0};
  auto body = Encrypt("When I grow up, I want to be a watermelon", D(kUaPublic), D(kAuth), in);
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(Base64URLEncode(*body),
            "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8w"
            "EqKK6PBru3jl7A_yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_Qulcy4a-fN");
}

TEST(PushEncryption, EveryBodyFillsOneRecordOf4096Bytes) {
  for (size_t n : {size_t{0}, size_t{123}, kMaxPayload}) {
    auto body = Encrypt(std::string(n, 'x'), D(kUaPublic), D(kAuth));
    ASSERT_TRUE(body) << n << ": " << body.error().Message();
    EXPECT_EQ(body->size(), 4096u) << n;
  }
  auto over = Encrypt(std::string(kMaxPayload + 1, 'x'), D(kUaPublic), D(kAuth));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "payload has exceeded the maximum length");
  EXPECT_EQ(kMaxPayload, 3993u);
}

json Claims(const std::string& authorization) {
  auto t = authorization.substr(std::string("vapid t=").size());
  auto first = t.find('.'), second = t.find('.', first + 1);
  return json::parse(*Base64DecodeAny(t.substr(first + 1, second - first - 1)));
}

TEST(PushVapid, TokenNamesTheOriginTheExpiryAndTheContact) {
  struct Case {
    std::string subject, want_sub;
  } cases[] = {{"ops@example.com", "mailto:ops@example.com"},
               {"mailto:noc@example.com", "mailto:noc@example.com"},
               {"https://example.com/contact", "https://example.com/contact"}};
  for (const auto& c : cases) {
    auto v = Vapid::New(kAsPublic, kAsPrivate, c.subject);
    ASSERT_TRUE(v) << v.error().Message();
    Time now = *ParseRFC3339("2024-05-01T10:00:00Z");
    auto h = v->Authorization("https://push.example.net:8443/wpush/v2/secret-id?x=1", now);
    ASSERT_TRUE(h) << h.error().Message();
    EXPECT_TRUE(h->starts_with("vapid t=eyJ0eXAiOiJKV1QiLCJhbGciOiJFUzI1NiJ9."));  // {"typ":"JWT","alg":"ES256"}
    EXPECT_TRUE(h->ends_with(", k=" + std::string(kAsPublic)));
    EXPECT_EQ(Claims(*h), json({{"aud", "https://push.example.net:8443"},
                                {"exp", now.unix_sec + 12 * 3600},
                                {"sub", c.want_sub}}));
  }
  auto none = Vapid::New(kAsPublic, kAsPrivate, "");
  ASSERT_TRUE(none);
  EXPECT_FALSE(Claims(*none->Authorization("https://p.example/x", Time::Now())).contains("sub"));
}

TEST(PushVapid, UnusableKeysAreRefusedWithoutShowingThem) {
  struct Case {
    std::string pub, priv, want;
  } cases[] = {
      {"", std::string(kAsPrivate), "BRINDLECOT_VAPID_PUBLIC_KEY must be a 65-byte P-256 point"},
      {std::string(kAsPublic), "not*base64", "BRINDLECOT_VAPID_PRIVATE_KEY must be a 32-byte P-256 scalar"},
      {std::string(kUaPublic), std::string(kAsPrivate),
       "BRINDLECOT_VAPID_PUBLIC_KEY does not belong to BRINDLECOT_VAPID_PRIVATE_KEY"},
      {std::string(kAsPublic), Base64URLEncode(std::string(32, '\xff')),
       "BRINDLECOT_VAPID_PRIVATE_KEY is not a usable P-256 private key"},
  };
  for (const auto& c : cases) {
    auto v = Vapid::New(c.pub, c.priv, "ops@example.com");
    ASSERT_FALSE(v) << c.want;
    EXPECT_TRUE(v.error().Message().starts_with(c.want)) << v.error().Message();
    EXPECT_EQ(v.error().Message().find(kAsPrivate), std::string::npos);
  }
}

TEST(PushPayload, AlertMessage) {
  models::Alert alert;
  alert.id = "a-1";
  alert.severity = "critical";
  models::Device web;
  web.name = "web-1";
  models::Device unnamed;
  models::Sensor ping;
  ping.id = "s-1";
  ping.name = "ping";
  struct Case {
    std::optional<std::string> message;
    const models::Device* device;
    const models::Sensor* sensor;
    std::string want;
  } cases[] = {
      {"host down", &web, &ping,
       R"({"title":"web-1","body":"host down","url":"/monitor?alert_id=a-1","severity":"critical","tag":"s-1","timestamp":1700000000})"},
      {"", &unnamed, &ping,
       R"({"title":"Brindlecot alert","body":"ping","url":"/monitor?alert_id=a-1","severity":"critical","tag":"s-1","timestamp":1700000000})"},
      {std::nullopt, nullptr, nullptr,
       R"({"title":"Brindlecot alert","body":"","url":"/monitor?alert_id=a-1","severity":"critical","tag":"","timestamp":1700000000})"},
  };
  for (const auto& c : cases) {
    alert.message = c.message;
    EXPECT_EQ(BuildAlertPayload(alert, c.device, c.sensor, 1700000000), c.want);
  }
  EXPECT_EQ(kTestPayload.size(), 123u);
}

TEST(PushPayload, ShrinkingForA413) {
  AlertPayload p{.title = "web-1", .body = std::string(100, 'b'), .url = "/monitor?alert_id=a-1",
                 .severity = "critical", .tag = "s-1", .timestamp = 1};
  // Cut body alone is enough.
  auto cut = DecodePayload(TruncatePayload(EncodePayload(p), 512));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->body, std::string(80, 'b') + "\xE2\x80\xA6");
  EXPECT_EQ(cut->url, p.url);
  EXPECT_EQ(cut->tag, "s-1");

  // Still too large: url and tag go as well, whatever the result's size.
  p.title = std::string(600, 't');
  auto both = DecodePayload(TruncatePayload(EncodePayload(p), 512));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->url, "");
  EXPECT_EQ(both->tag, "");
  EXPECT_EQ(both->title, p.title);

  // A character split by the cut becomes U+FFFD.
  AlertPayload euro{.body = std::string(79, 'e') + "\xE2\x82\xAC" + std::string(30, 'x')};
  auto split = DecodePayload(TruncatePayload(EncodePayload(euro), 512));
  ASSERT_TRUE(split);
  EXPECT_TRUE(split->body.starts_with(std::string(79, 'e') + "\xEF\xBF\xBD")) << split->body;
  EXPECT_TRUE(split->body.ends_with("\xE2\x80\xA6"));

  // Not a message: cut to the limit.
  EXPECT_EQ(TruncatePayload(std::string(600, 'z'), 512), std::string(512, 'z'));
  EXPECT_EQ(TruncatePayload("short", 512), "short");
}

TEST(PushBackoff, RetryAfterInRangeElseExponentialWithJitter) {
  struct Case {
    std::string retry_after;
    int attempt;
    double jitter;
    std::chrono::milliseconds want;
  } cases[] = {
      {"5", 0, 0.9, 5s},        {"1", 2, 0.0, 1s},         {"119", 0, 0.0, 119s},
      {"0", 0, 0.0, 1s},        {"120", 1, 0.0, 2s},       {"", 2, 0.0, 4s},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 0, 0.5, 1250ms},   {"-3", 1, 0.999, 2499ms},
      {"5.5", 0, 0.0, 1s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BackoffFor(c.retry_after, c.attempt, c.jitter), c.want) << c.retry_after << " " << c.attempt;
  }
}

std::string Standard(std::string b64url) {
  for (auto& c : b64url) c = c == '-' ? '+' : c == '_' ? '/' : c;
  return b64url;
}

TEST(PushSubscription, BadInputIsRefusedWithAClearReason) {
  const std::string ok_ep = "https://push.example.net/wpush/v2/abc";
  const std::string p256 = std::string(kUaPublic);
  const std::string auth = std::string(kAuth);
  EndpointPolicy strict, loopback{.allow_loopback_http = true};
  struct Case {
    std::string endpoint, p256dh, auth;
    const EndpointPolicy* policy;
    std::string want;  // "" for accepted
  } cases[] = {
      {ok_ep, p256, auth, &strict, ""},
      {ok_ep, p256 + "=", auth + "==", &strict, ""},  // padded
      {ok_ep, Standard(p256) + "=", Standard(auth) + "==", &strict, ""},  // the standard alphabet
      {"http://push.example.net/x", p256, auth, &strict, "push endpoint must use https"},
      {"http://push.example.net/x", p256, auth, &loopback, "push endpoint must use https"},
      {"http://127.0.0.1:9/x", p256, auth, &strict, "push endpoint must use https"},
      {"http://127.0.0.1:9/x", p256, auth, &loopback, ""},
      {"http://[::1]:9/x", p256, auth, &loopback, ""},
      {"ftp://push.example.net/x", p256, auth, &loopback, "push endpoint must use https"},
      {"push.example.net/x", p256, auth, &strict, "push endpoint must be an absolute https URL"},
      {"https://u:p@push.example.net/x", p256, auth, &strict, "push endpoint must not carry credentials"},
      {"https://push.example.net/" + std::string(2100, 'a'), p256, auth, &strict,
       "push endpoint is longer than 2048 characters"},
      {ok_ep, "not base64!", auth, &strict, "p256dh key is not valid base64"},
      {ok_ep, p256.substr(0, 84), auth, &strict, "p256dh key must be 65 bytes, got 63"},
      {ok_ep, Base64URLEncode("\x04" + std::string(64, '\x01')), auth, &strict,
       "p256dh key is not a P-256 public key"},
      {ok_ep, p256, "BTBZMqHH6r4Tts7J_aSI", &strict, "auth secret must be 16 bytes, got 15"},
      {ok_ep, p256, "@@@", &strict, "auth secret is not valid base64"},
  };
  for (const auto& c : cases) {
    auto st = ValidateSubscription(c.endpoint, c.p256dh, c.auth, *c.policy);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.endpoint << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.endpoint;
      EXPECT_EQ(st.error().Message(), c.want) << c.endpoint;
    }
  }
}

TEST(PushSubscribeLimiter, TenPerUserInAnySixtySeconds) {
  auto t0 = SubscribeLimiter::Clock::time_point{} + 1000s;
  auto now = t0;
  SubscribeLimiter lim(60s, 10, [&] { return now; });
  for (int i = 0; i < 10; ++i) {
    now = t0 + std::chrono::seconds(i);
    EXPECT_TRUE(lim.Allow("alice")) << i;
  }
  EXPECT_FALSE(lim.Allow("alice"));  // the 11th within 60 seconds
  EXPECT_TRUE(lim.Allow("bob"));     // per user
  EXPECT_TRUE(lim.Allow(""));        // no user: never limited
  now = t0 + 60s;                    // the first call is exactly at the cutoff: it still counts
  EXPECT_FALSE(lim.Allow("alice"));
  now = t0 + 60s + 1ms;              // now older than the window
  EXPECT_TRUE(lim.Allow("alice"));
  EXPECT_FALSE(lim.Allow("alice"));  // refused calls were not recorded; this one would be the 11th again
}

TEST(PushDispatcher, BuiltOnlyWithBothKeys) {
  setenv(kPublicKeyEnv, std::string(kAsPublic).c_str(), 1);
  unsetenv(kPrivateKeyEnv);
  auto none = BuildPushDispatcherFromEnv(nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);

  setenv(kPrivateKeyEnv, std::string(kAsPrivate).c_str(), 1);
  unsetenv(kSubjectEnv);
  setenv(kOperatorEmailEnv, "ops@example.com", 1);
  auto built = BuildPushDispatcherFromEnv(nullptr);
  ASSERT_TRUE(built) << built.error().Message();
  ASSERT_NE(*built, nullptr);
  EXPECT_EQ((*built)->vapid().subject(), "mailto:ops@example.com");
  EXPECT_EQ((*built)->vapid().public_key(), kAsPublic);

  setenv(kPrivateKeyEnv, std::string(kUaPrivate).c_str(), 1);  // not the public key's
  auto wrong = BuildPushDispatcherFromEnv(nullptr);
  EXPECT_FALSE(wrong);
  for (auto* k : {kPublicKeyEnv, kPrivateKeyEnv, kOperatorEmailEnv}) unsetenv(k);
}

}  // namespace
}  // namespace bc::push
