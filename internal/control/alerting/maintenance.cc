// The maintenance window routes of /api/v2: a tenant's windows, which the
// alert engine reads whenever an alert is about to open. A window's times
// are RFC 3339 texts and its cron expression is checked before it is
// stored, so that no stored window fails every pass.
#include <fmt/format.h>

#include "alerting/windows.h"
#include "base/uuid.h"
#include "control/alerting/answer.h"
#include "control/api/bind.h"
#include "control/server.h"
#include "db/maintenance.h"

namespace bc::control {
namespace {

// The longest cron expression the table keeps.
constexpr size_t kMaxCronLength = 100;

// An instant member: an RFC 3339 text that is not the zero instant.
bool ReadOptionalTime(const nlohmann::json& body, const char* key, std::optional<Time>& out,
                      http::Response& res) {
  out.reset();
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  std::optional<Time> t;
  if (it->is_string()) t = ParseRFC3339(it->get_ref<const std::string&>());
  if (!t || t->IsZero()) {
    res.Error(400, fmt::format("invalid request body: {} must be an RFC 3339 time", key));
    return false;
  }
  out = t;
  return true;
}

// A device or sensor id: absent or null for none, else a UUID text (the
// empty text too is refused, never taken for "the whole tenant").
bool ReadOptionalID(const nlohmann::json& body, const char* key, std::optional<std::string>& out,
                    http::Response& res) {
  out.reset();
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  std::optional<std::string> id;
  if (it->is_string()) id = ParseUUID(it->get_ref<const std::string&>());
  if (!id) {
    res.Error(400, fmt::format("invalid request body: {} must be a UUID or null", key));
    return false;
  }
  out = std::move(id);
  return true;
}

// An empty text means no recurrence.
bool ReadCron(const nlohmann::json& body, std::optional<std::string>& out, http::Response& res) {
  if (!ReadOptionalText(body, "recurring_cron", out, res)) return false;
  if (!out || out->empty()) return true;
  if (out->size() > kMaxCronLength) {
    res.Error(400, fmt::format("invalid request body: recurring_cron must be at most {} characters",
                               kMaxCronLength));
    return false;
  }
  if (auto st = alerting::ValidateCron(*out); !st) {
    res.Error(400, "invalid request body: recurring_cron: " + st.error().Message());
    return false;
  }
  return true;
}

// The answer when the device or sensor id names no row.
constexpr std::string_view kNoSuchTarget = "device_id or sensor_id names no device or sensor";

}  // namespace

void Server::HandleMaintenanceCreate(http::Request& req, http::Response& res) {
  auto tenant = RequestTenant(req, res);
  if (!tenant) return;
  nlohmann::json body;
  if (!http::BindJSON(req, res, body, {"name", "starts_at", "ends_at"})) return;
  db::MaintenanceWindow w;
  w.tenant_id = *tenant;
  std::optional<Time> starts, ends;
  if (!ReadText(body, "name", w.name, res) || !ReadOptionalTime(body, "starts_at", starts, res) ||
      !ReadOptionalTime(body, "ends_at", ends, res) ||
      !ReadOptionalID(body, "device_id", w.device_id, res) ||
      !ReadOptionalID(body, "sensor_id", w.sensor_id, res) ||
      !ReadCron(body, w.recurring_cron, res)) {
    return;
  }
  w.starts_at = *starts;
  w.ends_at = *ends;
  auto id = db::MaintenanceCreate(*db_, req.ctx, w);
  if (!id) {
    // A missing device or sensor (a foreign-key violation) is the
    // request's fault, not a conflict.
    if (id.error().Code() == "23503") {
      res.Error(400, kNoSuchTarget);
      return;
    }
    return AnswerStoreError(req, res, id.error());
  }
  res.JSON(201, {{"id", *id}});
}

void Server::HandleMaintenanceList(http::Request& req, http::Response& res) {
  auto tenant = RequestTenant(req, res);
  if (!tenant) return;
  alerting_routes::AnswerRecords(req, res, db::MaintenanceList(*db_, req.ctx, *tenant));
}

void Server::HandleMaintenanceActive(http::Request& req, http::Response& res) {
  auto tenant = RequestTenant(req, res);
  if (!tenant) return;
  alerting_routes::AnswerRecords(req, res, db::MaintenanceActive(*db_, req.ctx, *tenant));
}

void Server::HandleMaintenanceGet(http::Request& req, http::Response& res) {
  auto tenant = RequestTenant(req, res);
  if (!tenant) return;
  alerting_routes::AnswerRecordByID(req, res, "maintenance window not found",
                                    [&](const std::string& id) {
                                      return db::MaintenanceGet(*db_, req.ctx, *tenant, id);
                                    });
}

void Server::HandleMaintenanceUpdate(http::Request& req, http::Response& res) {
  auto tenant = RequestTenant(req, res);
  if (!tenant) return;
  auto id = RequireUUID(res, req.Param("id"), "maintenance window id");
  if (!id) return;
  nlohmann::json body;
  if (!http::BindJSON(req, res, body)) return;
  db::MaintenanceChange change;
  if (!ReadOptionalText(body, "name", change.name, res) ||
      !ReadOptionalTime(body, "starts_at", change.starts_at, res) ||
      !ReadOptionalTime(body, "ends_at", change.ends_at, res) ||
      !ReadCron(body, change.recurring_cron, res)) {
    return;
  }
  alerting_routes::AnswerDone(req, res, db::MaintenanceUpdate(*db_, req.ctx, *tenant, *id, change));
}

void Server::HandleMaintenanceDelete(http::Request& req, http::Response& res) {
  auto tenant = RequestTenant(req, res);
  if (!tenant) return;
  auto id = RequireUUID(res, req.Param("id"), "maintenance window id");
  if (!id) return;
  alerting_routes::AnswerDone(req, res, db::MaintenanceDelete(*db_, req.ctx, *tenant, *id));
}

}  // namespace bc::control
