// The alert routes of the /api and /api/v2 groups: the tenant's open alerts
// with the names and the escalation state they are shown with, and their
// acknowledgement and resolution. Neither route tells the alert engine: it
// finds out at its next pass (see alerting/engine.h).
#include <unordered_map>

#include "control/alerting/answer.h"
#include "control/api/bind.h"
#include "control/api/caller.h"
#include "control/server.h"
#include "db/alerts.h"
#include "db/devices.h"
#include "db/sensors.h"
#include "models/json.h"

namespace bc::control {
namespace {

// Names of what each alert concerns, as they are now: the sensor's name, and
// the device's name through the sensor, else through the alert's device.
void EnrichAlertNames(std::vector<models::Alert>& alerts,
                      const std::vector<db::TenantSensor>& sensors,
                      const std::vector<models::Device>& devices) {
  std::unordered_map<std::string, const db::TenantSensor*> sensor_by_id;
  for (const auto& s : sensors) sensor_by_id.emplace(s.id, &s);
  std::unordered_map<std::string, const std::string*> device_name;
  for (const auto& d : devices) device_name.emplace(d.id, &d.name);
  for (auto& a : alerts) {
    if (a.sensor_id) {
      if (auto it = sensor_by_id.find(*a.sensor_id); it != sensor_by_id.end()) {
        if (!it->second->name.empty()) a.sensor_name = it->second->name;
        if (!it->second->device_name.empty()) a.device_name = it->second->device_name;
      }
    }
    if (!a.device_name && a.device_id) {
      if (auto it = device_name.find(*a.device_id); it != device_name.end() && !it->second->empty()) {
        a.device_name = *it->second;
      }
    }
  }
}

}  // namespace

void Server::HandleAlertList(http::Request& req, http::Response& res) {
  auto tenant = RequestTenant(req, res);
  if (!tenant) return;
  auto alerts = db::AlertList(*db_, req.ctx, *tenant);
  if (!alerts) return AnswerStoreError(req, res, alerts.error());
  // Names are a courtesy: a failed read leaves them out.
  auto sensors = db::SensorListTenant(*db_, req.ctx, *tenant);
  auto devices = db::DeviceList(*db_, req.ctx, *tenant);
  EnrichAlertNames(*alerts, sensors ? *sensors : std::vector<db::TenantSensor>{},
                   devices ? *devices : std::vector<models::Device>{});
  if (!alerts->empty()) {
    std::vector<std::string> ids;
    ids.reserve(alerts->size());
    for (const auto& a : *alerts) ids.push_back(a.id);
    // A failed read leaves every alert at level 0.
    if (auto esc = db::AlertEscalationStates(*db_, req.ctx, *tenant, ids)) {
      for (auto& a : *alerts) {
        if (auto it = esc->find(a.id); it != esc->end()) {
          a.escalation_level = it->second.level;
          a.last_escalated_at = it->second.last_escalated_at;
        }
      }
    }
  }
  res.JSONText(200, models::ToJsonList(*alerts));
}

void Server::HandleAlertAcknowledge(http::Request& req, http::Response& res) {
  auto tenant = RequestTenant(req, res);
  if (!tenant) return;
  auto id = RequireUUID(res, req.Param("id"), "alert id");
  if (!id) return;
  // The body is optional and read leniently: the members it carries with the
  // right type are used, anything else is ignored.
  std::string user;
  std::optional<std::string> message;
  nlohmann::json body;
  if (!http::BindOptionalJSON(req, res, body)) return;
  if (body.is_object()) {
    if (auto it = body.find("user_id"); it != body.end() && it->is_string()) user = *it;
    if (auto it = body.find("message"); it != body.end() && it->is_string()) message = *it;
  }
  // A signed-in user acknowledges as themselves, whatever the body says.
  if (auto token_user = CallerOf(req).user_id; token_user && !token_user->empty()) {
    user = *token_user;
  }
  if (user.empty()) {
    res.Error(400, "user_id required (absent from both JWT and body)");
    return;
  }
  auto user_id = RequireUUID(res, user, "user_id");
  if (!user_id) return;
  alerting_routes::AnswerDone(req, res,
                              db::AlertAcknowledge(*db_, req.ctx, *tenant, *id, *user_id, message));
}

void Server::HandleAlertResolve(http::Request& req, http::Response& res) {
  auto tenant = RequestTenant(req, res);
  if (!tenant) return;
  auto id = RequireUUID(res, req.Param("id"), "alert id");
  if (!id) return;
  alerting_routes::AnswerDone(req, res, db::AlertResolve(*db_, req.ctx, *tenant, *id));
}

}  // namespace bc::control
