// The threshold rule routes of /api/v2: a tenant's rules, which the alert
// engine reads afresh at each pass. A rule is checked before it is stored
// (its condition one of the five, its threshold a finite number, its sensor
// one of the tenant's), so that no stored rule fails every pass.
#include <cmath>

#include <fmt/format.h>

#include "alerting/rules.h"
#include "control/alerting/answer.h"
#include "control/api/bind.h"
#include "control/server.h"
#include "db/alert_rules.h"

namespace bc::control {
namespace {

// The longest severity text the table keeps.
constexpr size_t kMaxSeverityLength = 20;

bool ReadCondition(const nlohmann::json& body, std::optional<std::string>& out, http::Response& res) {
  if (!ReadOptionalText(body, "condition", out, res)) return false;
  if (out && !alerting::IsKnownCondition(*out)) {
    res.Error(400, "invalid request body: condition must be one of gt, lt, eq, gte, lte");
    return false;
  }
  return true;
}

bool ReadThreshold(const nlohmann::json& body, std::optional<double>& out, http::Response& res) {
  out.reset();
  auto it = body.find("threshold");
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_number() || !std::isfinite(it->get<double>())) {
    res.Error(400, "invalid request body: threshold must be a finite number");
    return false;
  }
  out = it->get<double>();
  return true;
}

bool ReadSeverity(const nlohmann::json& body, std::optional<std::string>& out, http::Response& res) {
  if (!ReadOptionalText(body, "severity", out, res)) return false;
  if (out && out->size() > kMaxSeverityLength) {
    res.Error(400, fmt::format("invalid request body: severity must be at most {} characters",
                               kMaxSeverityLength));
    return false;
  }
  return true;
}

}  // namespace

void Server::HandleAlertRuleCreate(http::Request& req, http::Response& res) {
  auto tenant = RequestTenant(req, res);
  if (!tenant) return;
  nlohmann::json body;
  if (!http::BindJSON(req, res, body, {"condition"})) return;
  std::optional<std::string> sensor, condition, severity, message;
  std::optional<double> threshold;
  if (!ReadOptionalUUID(body, "sensor_id", sensor, res) || !ReadCondition(body, condition, res) ||
      !ReadThreshold(body, threshold, res) || !ReadSeverity(body, severity, res) ||
      !ReadOptionalText(body, "message", message, res)) {
    return;
  }
  if (!severity || severity->empty()) severity = "warning";
  auto id = db::AlertRuleCreate(*db_, req.ctx, *tenant, sensor, *condition, threshold.value_or(0),
                                *severity, message);
  if (!id) {
    if (id.error().Is(db::ErrInvalidInput())) {
      res.Error(400, "sensor_id does not belong to this tenant");
      return;
    }
    return AnswerStoreError(req, res, id.error());
  }
  res.JSON(201, {{"id", *id}});
}

void Server::HandleAlertRuleList(http::Request& req, http::Response& res) {
  auto tenant = RequestTenant(req, res);
  if (!tenant) return;
  alerting_routes::AnswerRecords(req, res, db::AlertRuleList(*db_, req.ctx, *tenant));
}

void Server::HandleAlertRuleGet(http::Request& req, http::Response& res) {
  auto tenant = RequestTenant(req, res);
  if (!tenant) return;
  alerting_routes::AnswerRecordByID(req, res, "rule not found", [&](const std::string& id) {
    return db::AlertRuleGet(*db_, req.ctx, *tenant, id);
  });
}

void Server::HandleAlertRuleUpdate(http::Request& req, http::Response& res) {
  auto tenant = RequestTenant(req, res);
  if (!tenant) return;
  auto id = RequireUUID(res, req.Param("id"), "rule id");
  if (!id) return;
  nlohmann::json body;
  if (!http::BindJSON(req, res, body)) return;
  db::AlertRuleChange change;
  if (!ReadCondition(body, change.condition, res) || !ReadThreshold(body, change.threshold, res) ||
      !ReadSeverity(body, change.severity, res) ||
      !ReadOptionalText(body, "message", change.message, res) ||
      !ReadOptionalBool(body, "enabled", change.enabled, res)) {
    return;
  }
  alerting_routes::AnswerDone(req, res, db::AlertRuleUpdate(*db_, req.ctx, *tenant, *id, change));
}

void Server::HandleAlertRuleDelete(http::Request& req, http::Response& res) {
  auto tenant = RequestTenant(req, res);
  if (!tenant) return;
  auto id = RequireUUID(res, req.Param("id"), "rule id");
  if (!id) return;
  alerting_routes::AnswerDone(req, res, db::AlertRuleDelete(*db_, req.ctx, *tenant, *id));
}

}  // namespace bc::control
