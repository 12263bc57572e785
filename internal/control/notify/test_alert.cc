// The test alert route: a drill that sends a synthetic alert of the tenant
// through every enabled channel (scopes ignored, gates applied) and reports
// per channel what happened. At most three tests per tenant within any 60
// seconds, per control server; a refused severity does not count.
#include <nlohmann/json.hpp>

#include "alerting/delivery.h"
#include "base/json.h"
#include "base/sliding_limiter.h"
#include "control/api/store_errors.h"
#include "control/api/tenant.h"
#include "control/server.h"

namespace bc::control {

namespace {

bool ValidTestSeverity(std::string_view s) {
  return s == "info" || s == "warning" || s == "error" || s == "critical";
}

void WriteResult(JsonWriter& w, const notify::ChannelResult& r) {
  w.BeginObject().Str("channel", r.channel).Key("delivered").Bool(r.delivered).Key("gated").Bool(r.gated);
  if (!r.error.empty()) w.Str("error", r.error);
  w.EndObject();
}

}  // namespace

void Server::HandleTestAlert(http::Request& req, http::Response& res) {
  auto [tenant, found] = MustTenantFromContext(req, res);
  if (!found) return;
  // The body is optional: anything unreadable counts as no severity.
  std::string severity;
  nlohmann::json body;
  if (!http::BindOptionalJSON(req, res, body)) return;
  if (body.is_object() && body.contains("severity") && body["severity"].is_string()) {
    severity = body["severity"].get<std::string>();
  }
  if (severity.empty()) severity = "warning";
  if (!ValidTestSeverity(severity)) {
    return res.Error(400, "invalid severity — must be one of info, warning, error, critical");
  }
  auto verdict = test_alert_limiter_->Allow(tenant);
  if (!verdict.allowed) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(verdict.wait).count() + 1;
    res.SetHeader("Retry-After", std::to_string(secs));
    return res.Error(429, "too many test alerts — try again shortly");
  }
  if (!delivery_) return res.Error(500, "alert delivery is not configured");
  auto out = delivery_->DispatchTestAlert(req.ctx, tenant, severity, std::string(alerting::kTestAlertMessage));
  if (!out) return AnswerStoreFailure(req, res, out.error());

  size_t delivered = 0;
  for (const auto& r : out->results) delivered += r.delivered;
  JsonWriter w;
  w.BeginObject().Str("alert_id", out->alert_id).Key("channels").Uint(out->results.size());
  w.Key("delivered").Uint(delivered);
  if (out->results.empty()) {
    w.Str("guidance",
          "No notification channels configured yet — add an email, Slack, or other channel so a real alert has "
          "somewhere to go.");
  }
  w.Key("results").Raw(JsonArray(out->results, WriteResult));
  w.EndObject();
  res.JSONText(200, w.Take());
}

}  // namespace bc::control
