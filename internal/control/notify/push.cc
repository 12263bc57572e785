// The browser push routes: a signed-in user's browsers register for push
// notifications, list and remove their registrations, set per-browser
// delivery preferences and send themselves a test; the VAPID public key is
// public.
//
// Registrations are checked before they are stored: an https endpoint of at
// most 2048 characters (plain http only to loopback, and only when
// BRINDLECOT_PUSH_ALLOW_LOOPBACK_HTTP allows it), a 65-byte P-256 key and a
// 16-byte authentication secret in base64; anything else is answered 400
// with the reason and nothing is stored. Every route works on the caller's
// own subscriptions only.
#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "base/strings.h"
#include "control/api/bind.h"
#include "control/api/store_errors.h"
#include "control/api/caller.h"
#include "control/server.h"
#include "db/db.h"
#include "db/push_subscriptions.h"
#include "models/json.h"
#include "notify/gate.h"
#include "push/dispatcher.h"
#include "push/payload.h"
#include "push/subscribe_limiter.h"
#include "push/subscription.h"

namespace bc::control {

namespace {

// Deadline of all the test route's sends together.
constexpr auto kPushTestLimit = std::chrono::seconds(8);

// A required, non-empty text member of `obj` without NUL characters (the
// database cannot keep them); answers 400 naming `what`.
bool RequiredText(const nlohmann::json& obj, const char* key, std::string_view what, std::string& out,
                  http::Response& res) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    res.Error(400, fmt::format("invalid request body: {} is required and must be a non-empty string", what));
    return false;
  }
  if (it->get_ref<const std::string&>().find('\0') != std::string::npos) {
    res.Error(400, fmt::format("invalid request body: {} must be a string without NUL characters", what));
    return false;
  }
  out = it->get<std::string>();
  return true;
}

// A quiet-hours member as the database reads a time of day; answers 400
// naming the member when it reads none, 500 when the database fails.
bool CheckQuietHours(db::DB& db, const http::Request& req, http::Response& res, const char* key,
                     const std::optional<std::string>& text) {
  if (!text) return true;
  auto st = db::PushQuietHoursCheck(db, req.ctx, *text);
  if (st) return true;
  if (st.error().Code().starts_with("22")) {
    res.Error(400, fmt::format("invalid {} {}: must be a time of day (HH:MM)", key, Quote(*text)));
  } else {
    AnswerStoreFailure(req, res, st.error());
  }
  return false;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> Server::PushIdentity(const http::Request& req, http::Response& res) {
  Caller c = CallerOf(req);
  if (!c.user_id || c.user_id->empty() || !c.tenant_id || c.tenant_id->empty()) {
    res.Error(401, "unauthorized");
    return std::nullopt;
  }
  return std::pair{*c.user_id, *c.tenant_id};
}

void Server::HandlePushVAPIDPublicKey(http::Request&, http::Response& res) {
  std::string key(TrimSpace(Getenv(push::kPublicKeyEnv)));
  if (key.empty()) {
    res.Error(503, "push not configured");
    return;
  }
  res.JSON(200, {{"publicKey", key}});
}

void Server::HandlePushSubscribe(http::Request& req, http::Response& res) {
  auto who = PushIdentity(req, res);
  if (!who) return;
  const auto& [user, tenant] = *who;
  if (!push_limiter_->Allow(user)) {
    res.Error(429, "too many subscribe attempts \u2014 please wait a moment");
    return;
  }
  nlohmann::json body;
  if (!http::BindJSON(req, res, body, {"endpoint", "keys"})) return;
  std::string endpoint, p256dh, auth;
  if (!RequiredText(body, "endpoint", "endpoint", endpoint, res)) return;
  const auto& keys = body["keys"];
  if (!keys.is_object()) {
    res.Error(400, "invalid request body: keys must be an object");
    return;
  }
  if (!RequiredText(keys, "p256dh", "keys.p256dh", p256dh, res) ||
      !RequiredText(keys, "auth", "keys.auth", auth, res)) {
    return;
  }
  std::optional<std::string> user_agent;
  if (!ReadOptionalText(body, "userAgent", user_agent, res)) return;
  if (auto st = push::ValidateSubscription(endpoint, p256dh, auth, *push_policy_); !st) {
    res.Error(400, st.error().Message());
    return;
  }
  if (!user_agent || user_agent->empty()) {
    user_agent.reset();
    if (auto h = req.Header("User-Agent"); !h.empty()) user_agent = h;
  }
  auto id = db::PushSubscriptionCreate(*db_, req.ctx, user, tenant, endpoint, p256dh, auth, user_agent);
  if (!id) {
    AnswerStoreFailureKeepingStoreTexts(req, res, id.error());
    return;
  }
  res.JSON(201, {{"id", *id}});
}

void Server::HandlePushUnsubscribe(http::Request& req, http::Response& res) {
  auto who = PushIdentity(req, res);
  if (!who) return;
  nlohmann::json body;
  if (!http::BindJSON(req, res, body, {"endpoint"})) return;
  std::string endpoint;
  if (!RequiredText(body, "endpoint", "endpoint", endpoint, res)) return;
  auto st = db::PushSubscriptionDeleteByEndpoint(*db_, req.ctx, who->first, endpoint);
  if (!st && !st.error().Is(db::ErrNotFound())) {
    AnswerStoreFailureKeepingStoreTexts(req, res, st.error());
    return;
  }
  res.Status(204);
}

void Server::HandlePushList(http::Request& req, http::Response& res) {
  auto who = PushIdentity(req, res);
  if (!who) return;
  auto list = db::PushSubscriptionListForUser(*db_, req.ctx, who->first);
  if (!list) {
    AnswerStoreFailureKeepingStoreTexts(req, res, list.error());
    return;
  }
  res.JSONText(200, models::ToJsonList(*list));
}

void Server::HandlePushPreferences(http::Request& req, http::Response& res) {
  auto who = PushIdentity(req, res);
  if (!who) return;
  nlohmann::json body;
  if (!http::BindJSON(req, res, body)) return;
  // Absent, null or blank: unchanged. A preference can be changed, not
  // cleared, through this route.
  std::optional<std::string> prefs[4];
  const char* keys[4] = {"min_severity", "quiet_hours_start", "quiet_hours_end", "quiet_tz"};
  for (int i = 0; i < 4; ++i) {
    if (!ReadOptionalText(body, keys[i], prefs[i], res)) return;
    if (prefs[i] && TrimSpace(*prefs[i]).empty()) prefs[i].reset();
  }
  if (prefs[3] && !notify::KnownZone(*prefs[3])) {
    return res.Error(400, "unknown time zone " + Quote(*prefs[3]));
  }
  if (!CheckQuietHours(*db_, req, res, keys[1], prefs[1]) || !CheckQuietHours(*db_, req, res, keys[2], prefs[2])) {
    return;
  }
  auto st = db::PushSubscriptionUpdatePrefs(*db_, req.ctx, who->first, req.Param("subscription_id"), prefs[0],
                                            prefs[1], prefs[2], prefs[3]);
  if (!st) {
    if (st.error().Is(db::ErrNotFound())) {
      res.Error(404, "subscription not found");
    } else {
      AnswerStoreFailureKeepingStoreTexts(req, res, st.error());
    }
    return;
  }
  res.Status(204);
}

void Server::HandlePushTest(http::Request& req, http::Response& res) {
  auto who = PushIdentity(req, res);
  if (!who) return;
  if (!push_) {
    res.Error(503, "push dispatcher not configured (missing VAPID keys)");
    return;
  }
  auto list = db::PushSubscriptionListForUser(*db_, req.ctx, who->first);
  if (!list) {
    AnswerStoreFailureKeepingStoreTexts(req, res, list.error());
    return;
  }
  auto [ctx, cancel] = WithTimeout(req.ctx, kPushTestLimit);
  int sent = 0, failed = 0;
  for (const auto& sub : *list) {
    // The errors are only counted; the sender removes dead subscriptions.
    if (push_->Send(ctx, sub, push::kTestPayload)) {
      ++sent;
    } else {
      ++failed;
    }
  }
  cancel();
  res.JSON(200, {{"failed", failed}, {"sent", sent}, {"total", list->size()}});
}

}  // namespace bc::control
