#include <nlohmann/json.hpp>

#include "db/alert_delivery.h"
#include "db/notification_channels.h"
#include "db/notification_log.h"
#include "db/store_fixture.h"

namespace bc::db {
namespace {

using nlohmann::json;

class NotificationStoreTest : public StoreTest {
 protected:
  std::string Create(const std::string& tenant, const std::string& type, const json& config,
                     bool enabled = true, const std::vector<std::string>& groups = {}) {
    auto id = NotificationChannelCreate(*db_, ctx_, tenant, type, RawJson{config.dump()}, enabled, groups);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or("");
  }
  json StoredConfig(const std::string& id) {
    return json::parse(Text("SELECT config::text FROM notification_configs WHERE id = $1::uuid", id));
  }
  std::string Group(const std::string& tenant, const std::string& name,
                    const std::optional<std::string>& parent = std::nullopt) {
    return Text("INSERT INTO device_groups (tenant_id, name, parent_id) VALUES ($1::uuid, $2, $3::uuid) "
                "RETURNING id::text",
                tenant, name, parent);
  }
};

const json kSlack = {{"webhook_url", "https://hooks.slack.com/services/T0/B0/secret"},
                     {"min_severity", "error"}};
const json kEmail = {{"smtp_host", "mail.example.com"},
                     {"smtp_from", "alerts@example.com"},
                     {"smtp_to", "ops@example.com"},
                     {"smtp_username", "alerts"},
                     {"smtp_password", "hunter2"}};

TEST_F(NotificationStoreTest, CredentialsAreSealedAtRestMaskedInListsOpenedForDelivery) {
  auto slack = Create(tenant_a_, "slack", kSlack);
  auto email = Create(tenant_a_, "email", kEmail, false);

  // At rest: neither the password nor the webhook address in the clear.
  auto raw = Text("SELECT string_agg(config::text, ' ') FROM notification_configs");
  EXPECT_EQ(raw.find("hunter2"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("secret"), std::string::npos) << raw;
  EXPECT_TRUE(StoredConfig(slack)["webhook_url"].get<std::string>().starts_with("enc:"));
  EXPECT_EQ(StoredConfig(email)["smtp_username"], "alerts");  // not a credential

  auto list = NotificationChannelList(*db_, ctx_, tenant_a_);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, email);  // newest first
  EXPECT_FALSE((*list)[0].enabled);
  EXPECT_EQ(json::parse((*list)[0].config.bytes)["smtp_password"], "********");
  EXPECT_EQ(json::parse((*list)[1].config.bytes),
            json({{"webhook_url", "https://hooks.slack.com/********"}, {"min_severity", "error"}}));
  EXPECT_TRUE((*list)[1].group_ids.empty());

  auto got = NotificationChannelGet(*db_, ctx_, tenant_a_, email);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(json::parse(got->config.bytes), kEmail);
  EXPECT_FALSE(got->config_error);

  auto enabled = NotificationChannelsEnabled(*db_, ctx_, tenant_a_);
  ASSERT_TRUE(enabled);
  ASSERT_EQ(enabled->size(), 1u);
  EXPECT_EQ(json::parse((*enabled)[0].config.bytes), kSlack);

  // Another tenant sees none of them, and cannot read one by id.
  EXPECT_TRUE(NotificationChannelList(*db_, ctx_, tenant_b_)->empty());
  for (const char* bad : {"", "not-a-uuid"}) {
    EXPECT_TRUE(Is(NotificationChannelGet(*db_, ctx_, tenant_a_, bad).error(), ErrNotFound()));
  }
  EXPECT_TRUE(Is(NotificationChannelGet(*db_, ctx_, tenant_b_, slack).error(), ErrNotFound()));
}

TEST_F(NotificationStoreTest, UpdateKeepsMaskedCredentialsAndUnsentMembers) {
  auto g = Group(tenant_a_, "core");
  auto id = Create(tenant_a_, "email", kEmail, true, {g});
  auto sealed_before = StoredConfig(id)["smtp_password"];

  // The edit form sends the masked list entry back with one member changed.
  json edited = kEmail;
  edited["smtp_password"] = "********";
  edited["smtp_to"] = "noc@example.com";
  ASSERT_TRUE(NotificationChannelUpdate(*db_, ctx_, tenant_a_, id, RawJson{edited.dump()}, std::nullopt,
                                        std::nullopt));
  EXPECT_EQ(StoredConfig(id)["smtp_password"], sealed_before);
  auto got = NotificationChannelGet(*db_, ctx_, tenant_a_, id);
  EXPECT_EQ(json::parse(got->config.bytes)["smtp_password"], "hunter2");
  EXPECT_EQ(json::parse(got->config.bytes)["smtp_to"], "noc@example.com");
  EXPECT_EQ(got->group_ids, std::vector<std::string>{g});

  // A new password replaces the old one, sealed; only `enabled` keeps the rest.
  edited["smtp_password"] = "correct horse";
  ASSERT_TRUE(NotificationChannelUpdate(*db_, ctx_, tenant_a_, id, RawJson{edited.dump()}, false,
                                        std::vector<std::string>{}));
  EXPECT_TRUE(StoredConfig(id)["smtp_password"].get<std::string>().starts_with("enc:"));
  got = NotificationChannelGet(*db_, ctx_, tenant_a_, id);
  EXPECT_EQ(json::parse(got->config.bytes)["smtp_password"], "correct horse");
  EXPECT_FALSE(got->enabled);
  EXPECT_TRUE(got->group_ids.empty());

  // Another tenant's update and delete change nothing and are not errors.
  ASSERT_TRUE(NotificationChannelUpdate(*db_, ctx_, tenant_b_, id, RawJson{"{}"}, true, std::nullopt));
  ASSERT_TRUE(NotificationChannelDelete(*db_, ctx_, tenant_b_, id));
  got = NotificationChannelGet(*db_, ctx_, tenant_a_, id);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->enabled);
  ASSERT_TRUE(NotificationChannelDelete(*db_, ctx_, tenant_a_, id));
  EXPECT_TRUE(Is(NotificationChannelGet(*db_, ctx_, tenant_a_, id).error(), ErrNotFound()));
}

TEST_F(NotificationStoreTest, CredentialThatDoesNotOpenIsReportedNotHandedOn) {
  auto id = Create(tenant_a_, "slack", kSlack);
  setenv(crypto::kKeyEnv, kOtherTestKey, 1);
  auto got = NotificationChannelGet(*db_, ctx_, tenant_a_, id);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->config_error);
  EXPECT_TRUE(got->config_error->Message().starts_with("decrypt webhook_url: ")) << got->config_error->Message();
  EXPECT_EQ(json::parse(got->config.bytes)["webhook_url"], "");
}

TEST_F(NotificationStoreTest, CreateRefusals) {
  EXPECT_TRUE(Is(NotificationChannelCreate(*db_, ctx_, tenant_a_, "slack", RawJson{"[1]"}, true, {}).error(),
                 ErrInvalidInput()));
  auto bad_type = NotificationChannelCreate(*db_, ctx_, tenant_a_, "Email", RawJson{"{}"}, true, {});
  ASSERT_FALSE(bad_type);
  EXPECT_NE(bad_type.error().Message().find("notification_configs_channel_check"), std::string::npos)
      << bad_type.error().Message();
  EXPECT_EQ(Count("SELECT count(*) FROM notification_configs"), 0);
}

TEST_F(NotificationStoreTest, GroupIDsOfTenantKeepsOnlyTheTenantsGroups) {
  auto mine = Group(tenant_a_, "mine");
  auto theirs = Group(tenant_b_, "theirs");
  auto ids = GroupIDsOfTenant(*db_, ctx_, tenant_a_, {mine, theirs});
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, std::vector<std::string>{mine});
}

TEST_F(NotificationStoreTest, LogListFiltersAndPrunes) {
  auto alert = Text("INSERT INTO alerts (tenant_id, status, severity, message, triggered_at) "
                    "VALUES ($1::uuid, 'active', 'critical', 'disk full', now()) RETURNING id::text",
                    tenant_a_);
  struct Entry {
    const char* channel;
    const char* status;
    const char* age;  // how long ago it was sent
    bool with_alert;
  } entries[] = {
      {"email", "failed", "1 hour", true},    {"email", "delivered", "2 hours", false},
      {"slack", "failed", "3 hours", true},   {"email", "failed", "5 days", false},
      {"webpush", "suppressed", "91 days", false},
  };
  for (const auto& e : entries) {
    ASSERT_TRUE(NotificationLogInsert(*db_, ctx_,
                                      {tenant_a_, e.with_alert ? alert : "", e.channel, "ops@example.com",
                                       e.status, std::string(e.status) == "failed" ? "boom" : ""}));
    Sql("UPDATE notification_log SET sent_at = now() - $1::interval WHERE id = "
        "(SELECT id FROM notification_log ORDER BY sent_at DESC LIMIT 1)",
        std::string(e.age));
  }
  ASSERT_TRUE(NotificationLogInsert(*db_, ctx_, {tenant_b_, "", "email", "", "failed", "x"}));
  ASSERT_TRUE(NotificationLogInsert(*db_, ctx_, {"", "", "email", "", "failed", "no tenant"}));

  auto list = [&](NotificationLogQuery q) {
    auto rows = NotificationLogList(*db_, ctx_, tenant_a_, q);
    EXPECT_TRUE(rows) << rows.error().Message();
    std::vector<std::string> out;
    for (const auto& r : rows.value_or(std::vector<NotificationLogRow>{}))
      out.push_back(r.channel_type + "/" + r.status);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(list({}), (V{"email/failed", "email/delivered", "slack/failed", "email/failed", "webpush/suppressed"}));
  EXPECT_EQ(list({.limit = 2}), (V{"email/failed", "email/delivered"}));
  EXPECT_EQ(list({.channel = "email", .status = "failed"}), (V{"email/failed", "email/failed"}));
  EXPECT_EQ(list({.since = Time::FromSys(std::chrono::system_clock::now() - std::chrono::hours(4))}),
            (V{"email/failed", "email/delivered", "slack/failed"}));

  auto rows = NotificationLogList(*db_, ctx_, tenant_a_, {.limit = 1});
  ASSERT_EQ(rows->size(), 1u);
  const auto& r = (*rows)[0];
  EXPECT_EQ(r.alert_id, alert);
  EXPECT_EQ(r.alert_message, "disk full");
  EXPECT_EQ(r.severity, "critical");
  EXPECT_EQ(r.destination, "ops@example.com");
  EXPECT_EQ(r.error_message, "boom");
  EXPECT_TRUE(ParsePgTimestamp(r.sent_at)) << r.sent_at;
  auto plain = NotificationLogList(*db_, ctx_, tenant_a_, {.channel = "email", .status = "delivered"});
  EXPECT_FALSE((*plain)[0].alert_id);
  EXPECT_FALSE((*plain)[0].error_message);

  auto pruned = NotificationLogPrune(*db_, ctx_, std::chrono::hours(24 * 90));
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 1);
  EXPECT_EQ(list({}).size(), 4u);
}

TEST_F(NotificationStoreTest, AlertDeliveryReads) {
  auto root = Group(tenant_a_, "root");
  auto mid = Group(tenant_a_, "mid", root);
  auto leaf = Group(tenant_a_, "leaf", mid);
  Group(tenant_a_, "sibling", root);
  auto device = Text("INSERT INTO devices (tenant_id, name, address, group_id) "
                     "VALUES ($1::uuid, 'web-1', '10.0.0.5', $2::uuid) RETURNING id::text",
                     tenant_a_, leaf);
  auto loose = Text("INSERT INTO devices (tenant_id, name, address) "
                    "VALUES ($1::uuid, 'loose', '10.0.0.6') RETURNING id::text",
                    tenant_a_);
  auto chain = DeviceGroupChain(*db_, ctx_, device);
  ASSERT_TRUE(chain) << chain.error().Message();
  std::sort(chain->begin(), chain->end());
  std::vector<std::string> want{root, mid, leaf};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*chain, want);
  EXPECT_TRUE(DeviceGroupChain(*db_, ctx_, loose)->empty());
  EXPECT_TRUE(DeviceGroupChain(*db_, ctx_, "")->empty());

  auto sensor = Text("INSERT INTO sensors (tenant_id, device_id, name, sensor_type, config) "
                     "VALUES ($1::uuid, $2::uuid, 'ping', 'ping', '{}') RETURNING id::text",
                     tenant_a_, device);
  auto alert = Text("INSERT INTO alerts (tenant_id, sensor_id, device_id, status, severity, message, "
                    "triggered_at) VALUES ($1::uuid, $2::uuid, $3::uuid, 'active', 'error', 'down', "
                    "'2024-05-01T12:00:00Z') RETURNING id::text",
                    tenant_a_, sensor, device);
  auto info = AlertDeliveryInfoGet(*db_, ctx_, alert);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->device_name, "web-1");
  EXPECT_EQ(info->device_address, "10.0.0.5");
  EXPECT_EQ(info->sensor_name, "ping");
  EXPECT_EQ(info->status, "active");
  EXPECT_EQ(FormatRFC3339(info->triggered_at), "2024-05-01T12:00:00Z");
  EXPECT_EQ(info->message, "down");
  for (const char* missing : {"", "nope", "00000000-0000-0000-0000-000000000001"}) {
    EXPECT_TRUE(Is(AlertDeliveryInfoGet(*db_, ctx_, missing).error(), ErrNotFound())) << missing;
  }
}

}  // namespace
}  // namespace bc::db
