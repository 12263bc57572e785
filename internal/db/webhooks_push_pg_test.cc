// The store operations of webhook endpoints and push subscriptions against
// the real schema: sealed secrets, the procedures' tenant checks, event
// subscriptions, and the per-user rules of push subscriptions.
#include <gtest/gtest.h>

#include "base/uuid.h"
#include "db/push_subscriptions.h"
#include "db/store_fixture.h"
#include "db/webhooks.h"

namespace bc::db {
namespace {

using Events = std::optional<std::vector<std::string>>;

class WebhookStoreTest : public StoreTest {
 protected:
  WebhookEndpoint Create(const std::string& url, const std::string& secret, const Events& events = std::nullopt,
                         const std::string& tenant = "") {
    auto e = WebhookCreate(*db_, ctx_, tenant.empty() ? tenant_a_ : tenant, url, secret, events);
    EXPECT_TRUE(e) << e.error().Message();
    return e.value_or(WebhookEndpoint{});
  }
  std::vector<std::string> ActiveIDs(const std::string& event) {
    auto list = WebhookListActive(*db_, ctx_, tenant_a_, event);
    EXPECT_TRUE(list) << list.error().Message();
    std::vector<std::string> ids;
    for (const auto& e : list.value_or(std::vector<WebhookEndpoint>{})) ids.push_back(e.id);
    return ids;
  }
};

TEST_F(WebhookStoreTest, CreateDefaultsAndSealedSecret) {
  auto plain = Create("https://hooks.example.com/a", "");
  EXPECT_EQ(plain.tenant_id, tenant_a_);
  EXPECT_EQ(plain.events, (std::vector<std::string>{"alert.triggered", "alert.resolved"}));
  EXPECT_TRUE(plain.active);
  EXPECT_EQ(plain.secret, "");
  EXPECT_FALSE(plain.created_at.IsZero());

  auto signed_ep = Create("https://hooks.example.com/b", "s3cr3t-value");
  EXPECT_EQ(signed_ep.secret, "s3cr3t-value");  // the creator sees it once
  auto stored = Text("SELECT secret FROM webhook_endpoints WHERE id = $1::uuid", signed_ep.id);
  EXPECT_TRUE(stored.starts_with("enc:")) << stored;
  EXPECT_EQ(stored.find("s3cr3t"), std::string::npos);

  auto active = WebhookListActive(*db_, ctx_, tenant_a_, "alert.triggered");
  ASSERT_TRUE(active) << active.error().Message();
  ASSERT_EQ(active->size(), 2u);
  for (const auto& e : *active) {
    EXPECT_EQ(e.tenant_id, tenant_a_);
    EXPECT_EQ(e.secret, e.id == signed_ep.id ? "s3cr3t-value" : "");
    EXPECT_TRUE(e.events.empty());  // only id, tenant, URL and secret
  }

  auto list = WebhookList(*db_, ctx_, tenant_a_);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, signed_ep.id);  // newest first
  MaskWebhookSecret((*list)[0]);
  MaskWebhookSecret((*list)[1]);
  EXPECT_EQ((*list)[0].secret, "********");
  EXPECT_EQ((*list)[1].secret, "");
}

TEST_F(WebhookStoreTest, EventSubscriptionsAndActiveFlag) {
  auto both = Create("https://a.example/", "");
  auto none = Create("https://b.example/", "", std::vector<std::string>{});
  auto resolved_only = Create("https://c.example/", "", std::vector<std::string>{"alert.resolved"});
  auto inactive = Create("https://d.example/", "");
  ASSERT_TRUE(WebhookUpdate(*db_, ctx_, inactive.id, tenant_a_, "", "", std::nullopt, false));

  EXPECT_TRUE(none.events.empty());
  EXPECT_EQ(ActiveIDs("alert.triggered"), std::vector<std::string>{both.id});
  auto resolved = ActiveIDs("alert.resolved");
  std::sort(resolved.begin(), resolved.end());
  auto want = std::vector<std::string>{both.id, resolved_only.id};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(resolved, want);
  auto list = WebhookList(*db_, ctx_, tenant_a_);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 4u);  // the inactive one is still listed

  // Another tenant without endpoints: empty lists.
  auto other = WebhookList(*db_, ctx_, tenant_b_);
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_TRUE(other->empty());
  auto other_active = WebhookListActive(*db_, ctx_, tenant_b_, "alert.triggered");
  ASSERT_TRUE(other_active);
  EXPECT_TRUE(other_active->empty());
}

TEST_F(WebhookStoreTest, UpdateKeepsWhatItIsNotGiven) {
  auto e = Create("https://old.example/hook", "first", std::vector<std::string>{"alert.resolved"});
  auto get = [&] {
    auto g = WebhookGet(*db_, ctx_, e.id, tenant_a_);
    EXPECT_TRUE(g) << g.error().Message();
    return g.value_or(WebhookEndpoint{});
  };

  ASSERT_TRUE(WebhookUpdate(*db_, ctx_, e.id, tenant_a_, "", "", std::nullopt, false));
  auto g = get();
  EXPECT_EQ(g.url, "https://old.example/hook");
  EXPECT_EQ(g.secret, "first");
  EXPECT_EQ(g.events, std::vector<std::string>{"alert.resolved"});
  EXPECT_FALSE(g.active);
  EXPECT_LT(e.updated_at, g.updated_at);

  // The masked form sent back keeps the secret; a new one replaces it.
  ASSERT_TRUE(WebhookUpdate(*db_, ctx_, e.id, tenant_a_, "https://new.example/", "********", std::nullopt, true));
  g = get();
  EXPECT_EQ(g.url, "https://new.example/");
  EXPECT_EQ(g.secret, "first");
  EXPECT_TRUE(g.active);
  ASSERT_TRUE(WebhookUpdate(*db_, ctx_, e.id, tenant_a_, "", "second", std::vector<std::string>{}, true));
  g = get();
  EXPECT_EQ(g.secret, "second");
  EXPECT_TRUE(g.events.empty());
  EXPECT_TRUE(Text("SELECT secret FROM webhook_endpoints WHERE id = $1::uuid", e.id).starts_with("enc:"));
}

TEST_F(WebhookStoreTest, TenantChecksAndInvalidInput) {
  auto mine = Create("https://b.example/", "", std::nullopt, tenant_b_);
  const std::string nowhere = NewUUID();
  const std::string no_tenant = NewUUID();

  struct Case {
    std::string name;
    std::function<Status()> op;
    const Error* want;  // nullptr: the database's own error
    std::string prefix;
  };
  auto status = [](auto r) -> Status {
    if (!r) return Fail(r.error());
    return Ok();
  };
  std::vector<Case> cases = {
      {"get of another tenant", [&] { return status(WebhookGet(*db_, ctx_, mine.id, tenant_a_)); },
       &ErrNotAuthorized(), "WebhookGet: "},
      {"get of no endpoint", [&] { return status(WebhookGet(*db_, ctx_, nowhere, tenant_a_)); }, &ErrNotFound(),
       "WebhookGet: "},
      {"get of a malformed id", [&] { return status(WebhookGet(*db_, ctx_, "nope", tenant_a_)); }, nullptr,
       "WebhookGet: "},
      {"update of another tenant",
       [&] { return WebhookUpdate(*db_, ctx_, mine.id, tenant_a_, "https://x/", "", std::nullopt, true); },
       &ErrNotAuthorized(), "WebhookUpdate: "},
      {"update of no endpoint",
       [&] { return WebhookUpdate(*db_, ctx_, nowhere, tenant_a_, "", "", std::nullopt, true); }, &ErrNotFound(),
       "WebhookUpdate: "},
      {"delete of another tenant", [&] { return WebhookDelete(*db_, ctx_, mine.id, tenant_a_); },
       &ErrNotAuthorized(), "WebhookDelete: "},
      {"delete of no endpoint", [&] { return WebhookDelete(*db_, ctx_, nowhere, tenant_a_); }, &ErrNotFound(),
       "WebhookDelete: "},
      {"create for no tenant",
       [&] { return status(WebhookCreate(*db_, ctx_, no_tenant, "https://x/", "", std::nullopt)); },
       &ErrNotAuthorized(), "WebhookCreate: "},
      {"create without URL", [&] { return status(WebhookCreate(*db_, ctx_, tenant_a_, "", "", std::nullopt)); },
       &ErrInvalidInput(), "WebhookCreate: "},
      {"list of no tenant", [&] { return status(WebhookList(*db_, ctx_, no_tenant)); }, &ErrNotAuthorized(),
       "WebhookList: "},
  };
  for (const auto& c : cases) {
    auto st = c.op();
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().Message().starts_with(c.prefix)) << c.name << ": " << st.error().Message();
    if (c.want) {
      EXPECT_TRUE(st.error().Is(*c.want)) << c.name << ": " << st.error().Message();
    }
  }
  // Nothing of tenant B changed, nothing was created for tenant A.
  auto b = WebhookGet(*db_, ctx_, mine.id, tenant_b_);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->url, "https://b.example/");
  EXPECT_EQ(Count("SELECT count(*) FROM webhook_endpoints"), 1);
}

TEST_F(WebhookStoreTest, SecretThatDoesNotOpenIsReportedNotBlanked) {
  auto e = Create("https://a.example/", "kept-secret");
  setenv(crypto::kKeyEnv, kOtherTestKey, 1);
  auto active = WebhookListActive(*db_, ctx_, tenant_a_, "alert.triggered");
  ASSERT_TRUE(active) << active.error().Message();
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ((*active)[0].secret, "");
  ASSERT_TRUE((*active)[0].secret_error.has_value());
  EXPECT_TRUE((*active)[0].secret_error->Message().starts_with("decrypt webhook secret: "));
}

class PushStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped()) return;
    alice_ = User("alice");
    bob_ = User("bob");
  }
  std::string User(const std::string& name) {
    return Text("INSERT INTO users (tenant_id, username) VALUES ($1::uuid, $2) RETURNING id::text", tenant_a_, name);
  }
  std::string Subscribe(const std::string& user, const std::string& endpoint, const std::string& p256dh = "key1",
                        const std::string& auth = "auth1",
                        const std::optional<std::string>& ua = std::nullopt) {
    auto id = PushSubscriptionCreate(*db_, ctx_, user, tenant_a_, endpoint, p256dh, auth, ua);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or("");
  }
  std::vector<models::PushSubscription> Of(const std::string& user) {
    auto list = PushSubscriptionListForUser(*db_, ctx_, user);
    EXPECT_TRUE(list) << list.error().Message();
    return list.value_or(std::vector<models::PushSubscription>{});
  }
  std::string alice_, bob_;
};

TEST_F(PushStoreTest, SecondRegistrationOfAnEndpointUpdatesTheSameRow) {
  const std::string ep = "https://push.example/send/abc";
  auto id = Subscribe(alice_, ep, "k1", "a1", "Firefox");
  auto first = Of(alice_);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].min_severity, "warn");
  EXPECT_EQ(first[0].quiet_tz, "UTC");
  EXPECT_FALSE(first[0].quiet_hours_start);
  ASSERT_TRUE(PushSubscriptionUpdatePrefs(*db_, ctx_, alice_, id, "error", "7:05", "22:30", "Europe/Berlin"));
  Sql("UPDATE push_subscriptions SET last_seen_at = now() - interval '1 hour'");

  EXPECT_EQ(Subscribe(alice_, ep, "k2", "a2", std::nullopt), id);
  auto again = Of(alice_);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].p256dh, "k2");
  EXPECT_EQ(again[0].auth, "a2");
  EXPECT_FALSE(again[0].user_agent);
  EXPECT_LT(first[0].last_seen_at, again[0].last_seen_at);
  EXPECT_EQ(again[0].min_severity, "error");
  EXPECT_EQ(again[0].quiet_hours_start, "07:05");
  EXPECT_EQ(again[0].quiet_hours_end, "22:30");
  EXPECT_EQ(again[0].quiet_tz, "Europe/Berlin");
}

TEST_F(PushStoreTest, PreferencesOnlyOnTheOwnersRow) {
  auto id = Subscribe(alice_, "https://push.example/1");
  std::optional<std::string> none;
  ASSERT_TRUE(PushSubscriptionUpdatePrefs(*db_, ctx_, alice_, id, none, none, none, none));
  EXPECT_EQ(Of(alice_)[0].min_severity, "warn");

  auto other = PushSubscriptionUpdatePrefs(*db_, ctx_, bob_, id, "info", none, none, none);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), ErrNotFound());  // itself, not wrapped
  EXPECT_EQ(Of(alice_)[0].min_severity, "warn");

  auto bad_time = PushSubscriptionUpdatePrefs(*db_, ctx_, alice_, id, none, "25:00", none, none);
  ASSERT_FALSE(bad_time);
  EXPECT_TRUE(bad_time.error().Message().starts_with("PushSubscriptionUpdatePrefs: ")) << bad_time.error().Message();
  auto bad_id = PushSubscriptionUpdatePrefs(*db_, ctx_, alice_, "not-a-uuid", "info", none, none, none);
  ASSERT_FALSE(bad_id);
  EXPECT_FALSE(bad_id.error().Is(ErrNotFound()));
}

TEST_F(PushStoreTest, DeletionByOwnerAndByEndpoint) {
  const std::string shared = "https://push.example/shared";
  auto a = Subscribe(alice_, shared);
  Subscribe(bob_, shared);
  auto a2 = Subscribe(alice_, "https://push.example/alice-2");
  EXPECT_EQ(Count("SELECT count(*) FROM push_subscriptions"), 3);
  auto mine = Of(alice_);
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].id, a2);  // newest first
  EXPECT_EQ(mine[1].id, a);
  auto tenant = PushSubscriptionListForTenant(*db_, ctx_, tenant_a_);
  ASSERT_TRUE(tenant) << tenant.error().Message();
  EXPECT_EQ(tenant->size(), 3u);

  auto never = PushSubscriptionDeleteByEndpoint(*db_, ctx_, bob_, "https://push.example/alice-2");
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error(), ErrNotFound());
  ASSERT_TRUE(PushSubscriptionDeleteByEndpoint(*db_, ctx_, alice_, "https://push.example/alice-2"));
  EXPECT_EQ(Of(alice_).size(), 1u);

  ASSERT_TRUE(PushSubscriptionDeleteByEndpointAny(*db_, ctx_, shared));
  EXPECT_EQ(Count("SELECT count(*) FROM push_subscriptions"), 0);
  EXPECT_TRUE(PushSubscriptionDeleteByEndpointAny(*db_, ctx_, shared));  // none left: still success

}

TEST_F(PushStoreTest, TouchMarksTheSubscriptionSeen) {
  auto id = Subscribe(alice_, "https://push.example/1");
  Sql("UPDATE push_subscriptions SET last_seen_at = now() - interval '1 day'");
  ASSERT_TRUE(PushSubscriptionTouch(*db_, ctx_, id));
  EXPECT_EQ(Count("SELECT count(*) FROM push_subscriptions WHERE last_seen_at > now() - interval '1 minute'"), 1);
  EXPECT_TRUE(PushSubscriptionTouch(*db_, ctx_, NewUUID()));  // no such row: success
}

}  // namespace
}  // namespace bc::db
