// The push subscription routes through the real route table and store:
// what a registration must carry, the per-user limit, that a user never
// sees or changes another user's subscriptions, the preferences, and the
// test route against a local push service.
#include "control/testing/api_fixture.h"
#include "push/dispatcher.h"
#include "push/payload.h"
#include "testing/push_service.h"

namespace bc::control::testing {

namespace bhttp = boost::beast::http;

namespace {

using nlohmann::json;

constexpr char kVapidPublic[] =
    "BP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A8";
constexpr char kVapidPrivate[] = "yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw";
// A browser's keys (any valid pair will do for the routes).
constexpr char kP256dh[] =
    "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4";
constexpr char kAuth[] = "BTBZMqHH6r4Tts7J_aSIgg";

class PushRoutesTest : public APITest {
 protected:
  void SetUp() override {
    for (auto* k : {push::kPublicKeyEnv, push::kPrivateKeyEnv, push::kAllowLoopbackEnv}) unsetenv(k);
    APITest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    alice_ = User("alice");
    bob_ = User("bob");
  }
  std::string User(const std::string& name) {
    std::string id = Text("INSERT INTO users (tenant_id, username) VALUES ($1::uuid, $2) RETURNING id::text",
                          tenant_a_, name);
    auto t = GenerateToken(id, tenant_a_, kRoleViewer, kAccessTokenLifetime, kJWTSecret);
    EXPECT_TRUE(t);
    tokens_[id] = t.value_or("");
    return id;
  }
  Answer As(const std::string& user, bhttp::verb method, const std::string& path, const json& body = nullptr) {
    return Do(method, path, body.is_null() ? "" : body.dump(), tokens_[user]);
  }
  static json Sub(const std::string& endpoint, const std::string& p256dh = kP256dh,
                  const std::string& auth = kAuth) {
    return {{"endpoint", endpoint}, {"keys", {{"p256dh", p256dh}, {"auth", auth}}}};
  }
  long Rows() { return Count("SELECT count(*) FROM push_subscriptions"); }

  std::string alice_, bob_;
  std::map<std::string, std::string> tokens_;
};

TEST_F(PushRoutesTest, SubscribeTwiceKeepsOneSubscriptionWithTheNewKeys) {
  const std::string ep = "https://push.example.net/wpush/v2/abc";
  auto a = As(alice_, bhttp::verb::post, "/api/v2/push/subscribe", Sub(ep));
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string id = a.Json()["id"];
  json again = Sub(ep, std::string(kP256dh) + "=", "BTBZMqHH6r4Tts7J/aSIgg==");
  again["userAgent"] = "Firefox 128";
  a = As(alice_, bhttp::verb::post, "/api/v2/push/subscribe", again);
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.Json()["id"], id);
  auto list = As(alice_, bhttp::verb::get, "/api/v2/push/subscriptions").Json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["auth"], "BTBZMqHH6r4Tts7J/aSIgg==");
  EXPECT_EQ(list[0]["user_agent"], "Firefox 128");
  EXPECT_EQ(list[0]["min_severity"], "warn");
  EXPECT_EQ(list[0]["quiet_tz"], "UTC");

  // Bob registering the same browser address gets a subscription of his own.
  a = As(bob_, bhttp::verb::post, "/api/v2/push/subscribe", Sub(ep));
  ASSERT_EQ(a.status, 201);
  EXPECT_NE(a.Json()["id"], id);
  EXPECT_EQ(Rows(), 2);
}

TEST_F(PushRoutesTest, BadRegistrationsAre400AndStoreNothing) {
  struct Case {
    json body;
    std::string want;  // "" for the binder's own text
  } cases[] = {
      {{{"endpoint", "https://push.example.net/x"}}, ""},
      {Sub("https://push.example.net/x", kP256dh, ""), "invalid request body: keys.auth is required and must be a non-empty string"},
      {{{"endpoint", "https://push.example.net/x"}, {"keys", "k"}}, "invalid request body: keys must be an object"},
      {Sub("http://push.example.net/x"), "push endpoint must use https"},
      {Sub("http://127.0.0.1:8080/x"), "push endpoint must use https"},  // loopback needs the setting
      {Sub("https://push.example.net/" + std::string(2100, 'a')), "push endpoint is longer than 2048 characters"},
      {Sub("https://push.example.net/x", "%%%"), "p256dh key is not valid base64"},
      {Sub("https://push.example.net/x", "BCVxsr7N"), "p256dh key must be 65 bytes, got 6"},
      {Sub("https://push.example.net/x", kP256dh, "AAAA"), "auth secret must be 16 bytes, got 3"},
      {Sub("https://push.example.net/x", kP256dh, "not_base64!"), "auth secret is not valid base64"},
  };
  for (const auto& c : cases) {
    auto a = As(alice_, bhttp::verb::post, "/api/v2/push/subscribe", c.body);
    EXPECT_EQ(a.status, 400) << c.body.dump().substr(0, 200) << " " << a.body;
    if (!c.want.empty()) {
      EXPECT_EQ(a.Json()["error"], c.want);
    }
  }
  EXPECT_EQ(Do(bhttp::verb::post, "/api/v2/push/subscribe", "{not json", tokens_[bob_]).status, 400);
  EXPECT_EQ(Rows(), 0);
}

TEST_F(PushRoutesTest, TheEleventhSubscribeWithinAMinuteIsRefused) {
  for (int i = 0; i < 10; ++i) {
    auto a = As(alice_, bhttp::verb::post, "/api/v2/push/subscribe", Sub("https://push.example.net/" + std::to_string(i % 2)));
    ASSERT_EQ(a.status, 201) << i << " " << a.body;
  }
  auto a = As(alice_, bhttp::verb::post, "/api/v2/push/subscribe", Sub("https://push.example.net/x"));
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.Json()["error"], "too many subscribe attempts \u2014 please wait a moment");
  EXPECT_EQ(As(bob_, bhttp::verb::post, "/api/v2/push/subscribe", Sub("https://push.example.net/x")).status, 201);
}

TEST_F(PushRoutesTest, AnotherUsersSubscriptionIsNeverListedOrChanged) {
  const std::string ep = "https://push.example.net/alice";
  const std::string id = As(alice_, bhttp::verb::post, "/api/v2/push/subscribe", Sub(ep)).Json()["id"];

  EXPECT_EQ(As(bob_, bhttp::verb::get, "/api/v2/push/subscriptions").body, "[]");
  auto prefs = As(bob_, bhttp::verb::put, "/api/v2/push/preferences/" + id, {{"min_severity", "info"}});
  EXPECT_EQ(prefs.status, 404);
  EXPECT_EQ(prefs.Json()["error"], "subscription not found");
  EXPECT_EQ(As(bob_, bhttp::verb::post, "/api/v2/push/unsubscribe", {{"endpoint", ep}}).status, 204);

  auto mine = As(alice_, bhttp::verb::get, "/api/v2/push/subscriptions").Json();
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]["min_severity"], "warn");
  EXPECT_EQ(As(alice_, bhttp::verb::post, "/api/v2/push/unsubscribe", {{"endpoint", ep}}).status, 204);
  EXPECT_EQ(Rows(), 0);
  EXPECT_EQ(As(alice_, bhttp::verb::post, "/api/v2/push/unsubscribe", {{"endpoint", ep}}).status, 204);  // gone: still 204

  // Without a signed-in user and tenant, nothing.
  EXPECT_EQ(Do(bhttp::verb::get, "/api/v2/push/subscriptions", "", "not-a-token").status, 401);
}

TEST_F(PushRoutesTest, PreferencesTable) {
  const std::string id =
      As(alice_, bhttp::verb::post, "/api/v2/push/subscribe", Sub("https://push.example.net/p")).Json()["id"];
  struct Case {
    json body;
    int status;
    json want;  // the stored preferences afterwards
  } cases[] = {
      {{{"min_severity", "error"}, {"quiet_hours_start", "7:05"}, {"quiet_hours_end", "22:30"}, {"quiet_tz", "Europe/Berlin"}},
       204, {"error", "07:05", "22:30", "Europe/Berlin"}},
      {{{"quiet_hours_start", "  "}, {"min_severity", nullptr}}, 204, {"error", "07:05", "22:30", "Europe/Berlin"}},
      {json::object(), 204, {"error", "07:05", "22:30", "Europe/Berlin"}},
      {{{"quiet_hours_start", "25:00"}}, 400, {"error", "07:05", "22:30", "Europe/Berlin"}},
      {{{"min_severity", "info"}, {"quiet_hours_end", "noon"}}, 400, {"error", "07:05", "22:30", "Europe/Berlin"}},
      {{{"min_severity", 3}}, 400, {"error", "07:05", "22:30", "Europe/Berlin"}},
      {{{"quiet_tz", "Mars/Olympus_Mons"}, {"min_severity", "info"}}, 400, {"error", "07:05", "22:30", "Europe/Berlin"}},
      {{{"min_severity", "info"}}, 204, {"info", "07:05", "22:30", "Europe/Berlin"}},
  };
  for (const auto& c : cases) {
    auto a = As(alice_, bhttp::verb::put, "/api/v2/push/preferences/" + id, c.body);
    EXPECT_EQ(a.status, c.status) << c.body.dump() << " " << a.body;
    auto s = As(alice_, bhttp::verb::get, "/api/v2/push/subscriptions").Json()[0];
    EXPECT_EQ(json({s["min_severity"], s["quiet_hours_start"], s["quiet_hours_end"], s["quiet_tz"]}), c.want)
        << c.body.dump();
  }
  EXPECT_EQ(As(alice_, bhttp::verb::put, "/api/v2/push/preferences/" + NewUUID(), {{"min_severity", "info"}}).status, 404);
  // A text that is no time of day is the client's fault, named by its member.
  EXPECT_EQ(As(alice_, bhttp::verb::put, "/api/v2/push/preferences/" + id, {{"quiet_hours_start", "25:00"}})
                .Json()["error"],
            "invalid quiet_hours_start \"25:00\": must be a time of day (HH:MM)");
  EXPECT_EQ(As(alice_, bhttp::verb::put, "/api/v2/push/preferences/" + id,
               {{"quiet_hours_start", "08:00"}, {"quiet_hours_end", "7:05 tomorrow"}})
                .Json()["error"],
            "invalid quiet_hours_end \"7:05 tomorrow\": must be a time of day (HH:MM)");
  EXPECT_EQ(As(alice_, bhttp::verb::get, "/api/v2/push/subscriptions").Json()[0]["quiet_hours_start"], "07:05");
}

TEST_F(PushRoutesTest, EndpointsWithNulAreRefused) {
  const std::string ep = std::string("https://push.example.net/a") + '\0' + "b";
  const std::string want = "invalid request body: endpoint must be a string without NUL characters";
  auto a = As(alice_, bhttp::verb::post, "/api/v2/push/subscribe", Sub(ep));
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_EQ(a.Json().value("error", ""), want);
  a = As(alice_, bhttp::verb::post, "/api/v2/push/unsubscribe", {{"endpoint", ep}});
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_EQ(a.Json().value("error", ""), want);
  a = As(alice_, bhttp::verb::post, "/api/v2/push/subscribe",
         Sub("https://push.example.net/x", kP256dh, std::string("BTBZ\0", 5)));
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_EQ(a.Json().value("error", ""), "invalid request body: keys.auth must be a string without NUL characters");
  EXPECT_EQ(Rows(), 0);
}

TEST_F(PushRoutesTest, WithoutVapidKeys) {
  auto key = Do(bhttp::verb::get, "/api/v2/push/vapid-public-key", "", "no-token-needed");
  EXPECT_EQ(key.status, 503);
  EXPECT_EQ(key.Json()["error"], "push not configured");
  auto test = As(alice_, bhttp::verb::post, "/api/v2/push/test");
  EXPECT_EQ(test.status, 503);
  EXPECT_EQ(test.Json()["error"], "push dispatcher not configured (missing VAPID keys)");
  EXPECT_EQ(server_->push_dispatcher(), nullptr);
}

// With VAPID keys and plain http to loopback allowed (the local push service).
class PushDeliveryRoutesTest : public PushRoutesTest {
 protected:
  void SetUp() override {
    setenv(push::kPublicKeyEnv, kVapidPublic, 1);
    setenv(push::kPrivateKeyEnv, kVapidPrivate, 1);
    setenv(push::kSubjectEnv, "mailto:ops@example.com", 1);
    setenv(push::kAllowLoopbackEnv, "1", 1);
    APITest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    alice_ = User("alice");
    bob_ = User("bob");
  }
  void TearDown() override {
    for (auto* k : {push::kPublicKeyEnv, push::kPrivateKeyEnv, push::kSubjectEnv, push::kAllowLoopbackEnv}) unsetenv(k);
    PushRoutesTest::TearDown();
  }
};

TEST_F(PushDeliveryRoutesTest, TestRouteCountsAndPrunes) {
  bc::testing::PushService svc(nullptr, {.count = 2, .vapid_key = kVapidPublic, .script = {{1, "410"}}});
  START_PUSH_SERVICE(svc);
  auto key = Do(bhttp::verb::get, "/api/v2/push/vapid-public-key", "", "no-token-needed");
  ASSERT_EQ(key.status, 200);
  EXPECT_EQ(key.Json(), json({{"publicKey", kVapidPublic}}));

  EXPECT_EQ(As(alice_, bhttp::verb::post, "/api/v2/push/test").Json(), json({{"failed", 0}, {"sent", 0}, {"total", 0}}));
  for (int i = 0; i < 2; ++i) {
    auto s = svc.Subscription(i);
    auto a = As(alice_, bhttp::verb::post, "/api/v2/push/subscribe", Sub(s.endpoint, s.p256dh, s.auth));
    ASSERT_EQ(a.status, 201) << a.body;
  }
  auto t = As(alice_, bhttp::verb::post, "/api/v2/push/test");
  ASSERT_EQ(t.status, 200) << t.body;
  EXPECT_EQ(t.Json(), json({{"failed", 1}, {"sent", 1}, {"total", 2}}));
  auto got = svc.Received();
  ASSERT_EQ(got.size(), 2u);
  for (const auto& r : got) {
    EXPECT_FALSE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["payload"], push::kTestPayload);
  }
  EXPECT_EQ(Rows(), 1);  // the gone one was removed
  EXPECT_EQ(Count("SELECT count(*) FROM notification_log"), 0);  // the test route writes no rows
}

}  // namespace
}  // namespace bc::control::testing
