// The notification channel routes (a tenant's administrators create, list,
// change, delete and test its channels) and the notification log listing.
//
// A channel's configuration is checked before anything is stored: an object
// of texts, addresses that are http or https without credentials, e-mail and
// key members without line breaks; a failed check answers 400 with what is
// wrong. Credentials are kept sealed by the store and masked in the list;
// an update that sends a masked value back keeps the stored credential.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "control/api/bind.h"
#include "control/api/store_errors.h"
#include "control/api/tenant.h"
#include "control/server.h"
#include "db/notification_channels.h"
#include "db/notification_log.h"
#include "models/json.h"
#include "notify/channel_config.h"
#include "notify/fanout.h"
#include "notify/group_scope.h"

namespace bc::control {

namespace {

// The group scope of a request checked against the tenant's groups.
bool CheckScope(db::DB& db, const http::Request& req, const std::string& tenant,
                const std::optional<std::vector<std::string>>& groups, http::Response& res) {
  if (!groups) return true;
  if (auto st = notify::ValidateGroupScope(db, req.ctx, tenant, *groups); !st) {
    res.Error(400, st.error().Message());
    return false;
  }
  return true;
}

// The configuration member checked for a channel of `kind`.
bool CheckConfig(const nlohmann::json& body, const std::string& kind, http::Response& res) {
  if (!CheckConfigMember(body, "config", res)) return false;
  if (auto st = notify::ValidateChannelInput(kind, MemberJSON(body, "config")); !st) {
    res.Error(400, st.error().Message());
    return false;
  }
  return true;
}

// A query parameter; an empty value counts as absent.
std::optional<std::string> QueryParam(const http::Request& req, std::string_view name) {
  auto v = req.QueryValue(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace

void Server::HandleNotificationCreate(http::Request& req, http::Response& res) {
  auto [tenant, found] = MustTenantFromContext(req, res);
  if (!found) return;
  nlohmann::json body;
  if (!http::BindJSON(req, res, body, {"config"})) return;
  std::optional<std::string> channel, channel_type;
  std::optional<bool> enabled;
  std::optional<std::vector<std::string>> groups;
  if (!ReadOptionalText(body, "channel", channel, res) ||
      !ReadOptionalText(body, "channel_type", channel_type, res) ||
      !ReadOptionalBool(body, "enabled", enabled, res) || !ReadOptionalTextList(body, "group_ids", groups, res)) {
    return;
  }
  const std::string kind = channel && !channel->empty() ? *channel : channel_type.value_or("");
  if (kind.empty()) return res.Error(400, "channel (or channel_type) is required");
  if (!CheckConfig(body, kind, res) || !CheckScope(*db_, req, tenant, groups, res)) return;
  auto id = db::NotificationChannelCreate(*db_, req.ctx, tenant, kind, RawJson{MemberJSON(body, "config")},
                                          enabled.value_or(true), groups.value_or(std::vector<std::string>{}));
  if (!id) return AnswerStoreFailureKeepingStoreTexts(req, res, id.error());
  res.JSON(201, {{"id", *id}});
}

void Server::HandleNotificationList(http::Request& req, http::Response& res) {
  auto [tenant, found] = MustTenantFromContext(req, res);
  if (!found) return;
  auto list = db::NotificationChannelList(*db_, req.ctx, tenant);
  if (!list) return AnswerStoreFailureKeepingStoreTexts(req, res, list.error());
  res.JSONText(200, models::ToJsonList(*list));
}

void Server::HandleNotificationUpdate(http::Request& req, http::Response& res) {
  auto [tenant, found] = MustTenantFromContext(req, res);
  if (!found) return;
  nlohmann::json body;
  if (!http::BindJSON(req, res, body)) return;
  std::optional<bool> enabled;
  std::optional<std::vector<std::string>> groups;
  if (!ReadOptionalBool(body, "enabled", enabled, res) || !ReadOptionalTextList(body, "group_ids", groups, res)) {
    return;
  }
  std::optional<RawJson> config;
  if (body.contains("config") && !body["config"].is_null()) {
    // Checked against the stored kind; a channel of another tenant, or
    // none, is left alone by the update below.
    auto ch = db::NotificationChannelGet(*db_, req.ctx, tenant, req.Param("id"));
    if (ch && !CheckConfig(body, ch->channel_type, res)) return;
    if (!ch && !CheckConfigMember(body, "config", res)) return;
    config = RawJson{MemberJSON(body, "config")};
  }
  if (!CheckScope(*db_, req, tenant, groups, res)) return;
  auto st = db::NotificationChannelUpdate(*db_, req.ctx, tenant, req.Param("id"), config, enabled, groups);
  if (!st) return AnswerStoreFailureKeepingStoreTexts(req, res, st.error());
  res.Status(204);
}

void Server::HandleNotificationDelete(http::Request& req, http::Response& res) {
  auto [tenant, found] = MustTenantFromContext(req, res);
  if (!found) return;
  if (auto st = db::NotificationChannelDelete(*db_, req.ctx, tenant, req.Param("id")); !st) {
    return AnswerStoreFailureKeepingStoreTexts(req, res, st.error());
  }
  res.Status(204);
}

void Server::HandleNotificationTest(http::Request& req, http::Response& res) {
  auto [tenant, found] = MustTenantFromContext(req, res);
  if (!found) return;
  auto ch = db::NotificationChannelGet(*db_, req.ctx, tenant, req.Param("id"));
  if (!ch) return res.Error(404, "config not found");
  // Sends whatever `enabled` and the gates say; the row is written inside.
  if (auto st = fanout_->TestChannel(req.ctx, tenant, *ch); !st) return res.Error(500, st.error().Message());
  res.JSON(200, {{"status", "sent"}});
}

void Server::HandleNotificationLogList(http::Request& req, http::Response& res) {
  auto [tenant, found] = MustTenantFromContext(req, res);
  if (!found) return;
  db::NotificationLogQuery q;
  if (auto limit = QueryParam(req, "limit")) {
    long long n = 0;
    if (ParseInt64(*limit, n) && n >= 1) q.limit = static_cast<int>(std::min<long long>(n, 1000));
  }
  q.channel = QueryParam(req, "channel");
  q.status = QueryParam(req, "status");
  if (auto since = QueryParam(req, "since")) q.since = ParseRFC3339(*since);  // unreadable: no filter
  auto rows = db::NotificationLogList(*db_, req.ctx, tenant, q);
  if (!rows) return AnswerStoreFailureKeepingStoreTexts(req, res, rows.error());
  res.JSONText(200, models::ToJsonList(*rows));
}

}  // namespace bc::control
