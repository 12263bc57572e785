// The webhook endpoint routes: a tenant's administrators register, read,
// change, delete and test the endpoints of the signed outgoing webhooks.
//
// A secret is shown once, in the answer to the creation that set it; lists
// and reads show "********" in its place (the store keeps it sealed), and
// an update that sends the masked form back keeps the stored secret.
// Addresses must be absolute http or https URLs without credentials. An id
// that names no endpoint of the caller's tenant (no endpoint at all, another
// tenant's, or no id at all) is answered 404 "webhook endpoint not found" on
// every route, one text for all, so that no answer tells whether an id
// exists in another tenant; another tenant's endpoint is never changed.
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/uuid.h"
#include "base/url.h"
#include "control/api/bind.h"
#include "control/api/store_errors.h"
#include "control/api/tenant.h"
#include "control/server.h"
#include "db/webhooks.h"
#include "models/json.h"
#include "notify/gate.h"
#include "notify/notification_log.h"
#include "webhooks/event.h"
#include "webhooks/webhooks.h"

namespace bc::control {

namespace {

// The `url` member checked as a webhook address; an empty text passes (the
// update keeps the stored address).
bool CheckAddress(const std::string& url, http::Response& res) {
  if (url.empty()) return true;
  if (auto st = webhooks::CheckURL(url); !st) {
    res.Error(400, st.error().Message());
    return false;
  }
  return true;
}

constexpr const char* kNotFound = "webhook endpoint not found";

// The path's id in canonical form; an id that is no UUID names no endpoint:
// 404 and nullopt.
std::optional<std::string> EndpointID(const http::Request& req, http::Response& res) {
  auto id = ParseUUID(req.Param("id"));
  if (!id) res.Error(404, kNotFound);
  return id;
}

// A store call on one endpoint that failed: no endpoint of the tenant under
// the id (none at all, or another tenant's, which stays unchanged) is 404
// with the one text; anything else as the other routes here.
void AnswerEndpointFailure(const http::Request& req, http::Response& res, const Error& err) {
  if (err.Is(db::ErrNotFound()) || err.Is(db::ErrNotAuthorized())) {
    res.Error(404, kNotFound);
    return;
  }
  AnswerStoreFailureKeepingStoreTexts(req, res, err);
}

}  // namespace

void Server::HandleWebhookCreate(http::Request& req, http::Response& res) {
  auto [tenant, found] = MustTenantFromContext(req, res);
  if (!found) return;
  nlohmann::json body;
  if (!http::BindJSON(req, res, body, {"url"})) return;
  std::string url;
  std::optional<std::string> secret;
  std::optional<std::vector<std::string>> events;
  if (!ReadText(body, "url", url, res) || !ReadOptionalText(body, "secret", secret, res) ||
      !ReadOptionalTextList(body, "events", events, res) || !CheckAddress(url, res)) {
    return;
  }
  if (!events || events->empty()) {
    events = std::vector<std::string>{std::string(db::kEventAlertTriggered), std::string(db::kEventAlertResolved)};
  }
  auto made = db::WebhookCreate(*db_, req.ctx, tenant, url, secret.value_or(""), events);
  if (!made) {
    AnswerStoreFailureKeepingStoreTexts(req, res, made.error());
    return;
  }
  res.JSONText(201, models::ToJson(*made));  // the one answer that shows the secret
}

void Server::HandleWebhookList(http::Request& req, http::Response& res) {
  auto [tenant, found] = MustTenantFromContext(req, res);
  if (!found) return;
  auto list = db::WebhookList(*db_, req.ctx, tenant);
  if (!list) {
    AnswerStoreFailureKeepingStoreTexts(req, res, list.error());
    return;
  }
  for (auto& e : *list) db::MaskWebhookSecret(e);
  res.JSONText(200, models::ToJsonList(*list));
}

void Server::HandleWebhookGet(http::Request& req, http::Response& res) {
  auto [tenant, found] = MustTenantFromContext(req, res);
  if (!found) return;
  auto id = EndpointID(req, res);
  if (!id) return;
  auto e = db::WebhookGet(*db_, req.ctx, *id, tenant);
  if (!e) {
    AnswerEndpointFailure(req, res, e.error());
    return;
  }
  db::MaskWebhookSecret(*e);
  res.JSONText(200, models::ToJson(*e));
}

void Server::HandleWebhookUpdate(http::Request& req, http::Response& res) {
  auto [tenant, found] = MustTenantFromContext(req, res);
  if (!found) return;
  auto id = EndpointID(req, res);
  if (!id) return;
  nlohmann::json body;
  if (!http::BindJSON(req, res, body)) return;
  std::optional<std::string> url, secret;
  std::optional<std::vector<std::string>> events;
  std::optional<bool> active;
  if (!ReadOptionalText(body, "url", url, res) || !ReadOptionalText(body, "secret", secret, res) ||
      !ReadOptionalTextList(body, "events", events, res) || !ReadOptionalBool(body, "active", active, res) ||
      !CheckAddress(url.value_or(""), res)) {
    return;
  }
  // An update without `active` activates the endpoint.
  auto st = db::WebhookUpdate(*db_, req.ctx, *id, tenant, url.value_or(""), secret.value_or(""), events,
                              active.value_or(true));
  if (!st) {
    AnswerEndpointFailure(req, res, st.error());
    return;
  }
  res.Status(204);
}

void Server::HandleWebhookDelete(http::Request& req, http::Response& res) {
  auto [tenant, found] = MustTenantFromContext(req, res);
  if (!found) return;
  auto id = EndpointID(req, res);
  if (!id) return;
  if (auto st = db::WebhookDelete(*db_, req.ctx, *id, tenant); !st) {
    AnswerEndpointFailure(req, res, st.error());
    return;
  }
  res.Status(204);
}

void Server::HandleWebhookTest(http::Request& req, http::Response& res) {
  auto [tenant, found] = MustTenantFromContext(req, res);
  if (!found) return;
  auto id = EndpointID(req, res);
  if (!id) return;
  auto e = db::WebhookGet(*db_, req.ctx, *id, tenant);
  if (!e) {
    AnswerEndpointFailure(req, res, e.error());
    return;
  }
  // The test ignores `active` and `events`. A secret that does not open is
  // never replaced by an unsigned post.
  Status sent = e->secret_error
                    ? Status(Fail(Wrapf(*e->secret_error, "open secret: {}", e->secret_error->Message())))
                    : webhook_sender_->SendTest(req.ctx, e->url, e->secret, webhooks::TestEventBody(Time::Now()));
  db::NotificationLogEntry row{.tenant_id = tenant,
                               .channel_type = "webhook",
                               .destination = notify::WebhookHost(e->url),
                               .status = std::string(sent ? notify::kDelivered : notify::kFailed)};
  if (!sent) {
    Logf("[webhooks] test delivery failed url={}: {}", URLForLog(e->url), sent.error());
    row.error_message = sent.error().Message();
    notify_log_->Write(row);
    res.Error(502, sent.error().Message());
    return;
  }
  notify_log_->Write(row);
  res.JSON(200, {{"status", "sent"}});
}

}  // namespace bc::control
