// The dispatcher on the store's endpoints: only the tenant's active
// endpoints subscribed to the event receive it, signed with the secret that
// was sealed at creation.
#include <gtest/gtest.h>

#include "db/store_fixture.h"
#include "db/webhooks.h"
#include "testing/receiver.h"
#include "webhooks/testing/signature.h"
#include "webhooks/webhooks.h"

namespace bc::webhooks {
namespace {

using bc::testing::Receiver;

class WebhookDispatchStoreTest : public db::StoreTest {};

TEST_F(WebhookDispatchStoreTest, OnlySubscribedActiveEndpointsOfTheTenantReceive) {
  Receiver signed_rx, resolved_rx, inactive_rx, other_rx;
  auto create = [&](const std::string& tenant, const std::string& url, const std::string& secret,
                    std::optional<std::vector<std::string>> events) {
    auto e = db::WebhookCreate(*db_, ctx_, tenant, url, secret, events);
    EXPECT_TRUE(e) << e.error().Message();
    return e.value_or(db::WebhookEndpoint{});
  };
  create(tenant_a_, signed_rx.URL("/hook"), "shared-secret", std::nullopt);
  create(tenant_a_, resolved_rx.URL("/hook"), "", std::vector<std::string>{"alert.resolved"});
  auto off = create(tenant_a_, inactive_rx.URL("/hook"), "", std::nullopt);
  ASSERT_TRUE(db::WebhookUpdate(*db_, ctx_, off.id, tenant_a_, "", "", std::nullopt, false));
  create(tenant_b_, other_rx.URL("/hook"), "", std::nullopt);

  DBAdapter adapter(*db_);
  Sender sender(&adapter, [](std::function<void(const Context&)> task) { task(Context::Background()); });
  AlertEvent e;
  e.event = "alert.triggered";
  e.tenant_id = tenant_a_;
  e.alert.id = "a-1";
  e.alert.severity = "warning";
  sender.Dispatch(ctx_, e);

  auto got = signed_rx.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(testing::CheckSignature(got[0], "shared-secret"), testing::Signature::kValid);
  EXPECT_EQ(signed_rx.Json(0)["tenant_id"], tenant_a_);
  EXPECT_TRUE(resolved_rx.Requests().empty());
  EXPECT_TRUE(inactive_rx.Requests().empty());
  EXPECT_TRUE(other_rx.Requests().empty());
}

}  // namespace
}  // namespace bc::webhooks
