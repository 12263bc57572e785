// The sender on the store: a delivery marks the subscription seen, and a
// subscription that the push service reports gone is removed for every user
// that registered the same endpoint.
#include <gtest/gtest.h>

#include "db/push_subscriptions.h"
#include "db/store_fixture.h"
#include "push/dispatcher.h"
#include "testing/push_service.h"

namespace bc::push {
namespace {

class PushStoreSendTest : public db::StoreTest {
 protected:
  std::string User(const std::string& name) {
    return Text("INSERT INTO users (tenant_id, username) VALUES ($1::uuid, $2) RETURNING id::text", tenant_a_, name);
  }
};

TEST_F(PushStoreSendTest, DeliveryTouchesAndGoneEndpointsArePrunedForEveryUser) {
  testing::PushService svc(nullptr, {.count = 2, .script = {{1, "410"}}});
  START_PUSH_SERVICE(svc);
  const auto alice = User("alice"), bob = User("bob");
  auto live = svc.Subscription(0), dead = svc.Subscription(1);
  auto live_id = db::PushSubscriptionCreate(*db_, ctx_, alice, tenant_a_, live.endpoint, live.p256dh, live.auth, {});
  ASSERT_TRUE(live_id) << live_id.error().Message();
  for (const auto& user : {alice, bob}) {
    ASSERT_TRUE(db::PushSubscriptionCreate(*db_, ctx_, user, tenant_a_, dead.endpoint, dead.p256dh, dead.auth, {}));
  }
  Sql("UPDATE push_subscriptions SET last_seen_at = now() - interval '1 day'");

  StoreAdapter store(*db_);
  auto d = Dispatcher::New(&store, {.public_key = "BP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A8",
                                    .private_key = "yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw",
                                    .subject = "mailto:ops@example.com",
                                    .policy = {.allow_loopback_http = true}});
  ASSERT_TRUE(d) << d.error().Message();
  auto subs = db::PushSubscriptionListForTenant(*db_, ctx_, tenant_a_);
  ASSERT_TRUE(subs);
  ASSERT_EQ(subs->size(), 3u);
  // The outcomes show in the store, checked below.
  for (const auto& s : *subs) (void)(*d)->Send(ctx_, s, "{}");

  EXPECT_EQ(Count("SELECT count(*) FROM push_subscriptions WHERE endpoint = $1", dead.endpoint), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM push_subscriptions"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM push_subscriptions WHERE id = $1::uuid AND last_seen_at > now() - "
                  "interval '1 minute'",
                  *live_id),
            1);
}

}  // namespace
}  // namespace bc::push
