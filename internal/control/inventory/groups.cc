// Device groups and the group tree of a tenant, the tenant-wide sensor list,
// and the two sensor links that the tree page edits: the dependency on
// another sensor and the binding to a sensor node.
//
// The store checks ownership, parents and cycles; these handlers bind the
// bodies, call one store operation (two for the tree) and turn store errors
// into answers through MapGroupErr.
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/uuid.h"
#include "control/api/bind.h"
#include "control/api/store_errors.h"
#include "control/api/tenant.h"
#include "control/inventory/tree.h"
#include "control/server.h"
#include "db/devices.h"
#include "db/groups.h"
#include "db/records.h"
#include "db/sensor_status.h"
#include "db/sensors.h"
#include "models/json.h"

namespace bc::control {

namespace {

using nlohmann::json;

// Answers a store error of these handlers by its sentinel. Anything else is
// a failure the client cannot act on: a generic 500, the detail logged.
void MapGroupErr(const http::Request& req, http::Response& res, const Error& err) {
  if (err.Is(db::ErrNotFound())) {
    res.Error(404, "not found");
  } else if (err.Is(db::ErrInvalidInput())) {
    res.Error(400, err.Message());  // "GroupCreate: db: invalid input"
  } else if (err.Is(db::ErrInvalidState())) {
    res.Error(409, "operation would create a cycle");
  } else if (err.Is(db::ErrNotAuthorized())) {
    res.Error(403, "not authorized");
  } else {
    AnswerStoreFailure(req, res, err);
  }
}

}  // namespace

void Server::HandleGroupList(http::Request& req, http::Response& res) {
  auto [tenant, ok] = MustTenantFromHeader(req, res);
  if (!ok) return;
  auto groups = db::GroupList(*db_, req.ctx, tenant);
  if (!groups) return MapGroupErr(req, res, groups.error());
  res.JSONText(200, models::ToJsonList(*groups));
}

void Server::HandleGroupCreate(http::Request& req, http::Response& res) {
  auto [tenant, ok] = MustTenantFromHeader(req, res);
  if (!ok) return;
  json body;
  if (!http::BindJSON(req, res, body, {"name"})) return;
  std::string name;
  std::optional<std::string> description, parent_id, location;
  std::optional<double> latitude, longitude;
  RawJson config;
  if (!ReadText(body, "name", name, res) ||
      !ReadOptionalText(body, "description", description, res) ||
      !ReadOptionalText(body, "parent_id", parent_id, res) ||
      !ReadOptionalText(body, "location", location, res) ||
      !ReadOptionalNumber(body, "latitude", latitude, res) ||
      !ReadOptionalNumber(body, "longitude", longitude, res) ||
      !ReadOptionalConfig(body, "config", config, res)) {
    return;
  }
  auto id = db::GroupCreate(*db_, req.ctx, tenant, name, description, parent_id, config, location,
                            latitude, longitude);
  if (!id) return MapGroupErr(req, res, id.error());
  res.JSON(201, json{{"id", *id}});
}

void Server::HandleGroupGet(http::Request& req, http::Response& res) {
  auto [tenant, ok] = MustTenantFromHeader(req, res);
  if (!ok) return;
  auto group = db::GroupGet(*db_, req.ctx, tenant, req.Param("id"));
  if (!group) return MapGroupErr(req, res, group.error());
  res.JSONText(200, models::ToJson(*group));
}

void Server::HandleGroupUpdate(http::Request& req, http::Response& res) {
  auto [tenant, ok] = MustTenantFromHeader(req, res);
  if (!ok) return;
  json body;
  if (!http::BindJSON(req, res, body)) return;
  std::optional<std::string> name, description, location;
  std::optional<double> latitude, longitude;
  RawJson config;
  if (!ReadOptionalText(body, "name", name, res) ||
      !ReadOptionalText(body, "description", description, res) ||
      !ReadOptionalText(body, "location", location, res) ||
      !ReadOptionalNumber(body, "latitude", latitude, res) ||
      !ReadOptionalNumber(body, "longitude", longitude, res) ||
      !ReadOptionalConfig(body, "config", config, res)) {
    return;
  }
  bool clear_location = false;
  if (auto it = body.find("clear_location"); it != body.end() && !it->is_null()) {
    if (!it->is_boolean()) return BadMember(res, "clear_location", "true or false");
    clear_location = it->get<bool>();
  }
  auto st = db::GroupUpdate(*db_, req.ctx, tenant, req.Param("id"), name, description, config,
                            location, latitude, longitude, clear_location);
  if (!st) return MapGroupErr(req, res, st.error());
  res.Status(204);
}

void Server::HandleGroupDelete(http::Request& req, http::Response& res) {
  auto [tenant, ok] = MustTenantFromHeader(req, res);
  if (!ok) return;
  auto st = db::GroupDelete(*db_, req.ctx, tenant, req.Param("id"));
  if (!st) return MapGroupErr(req, res, st.error());
  res.Status(204);
}

void Server::HandleGroupMove(http::Request& req, http::Response& res) {
  auto [tenant, ok] = MustTenantFromHeader(req, res);
  if (!ok) return;
  json body;
  if (!http::BindJSON(req, res, body)) return;
  auto it = body.find("parent_id");
  if (it == body.end()) {
    res.Error(400, "parent_id is required (send null to move to root)");
    return;
  }
  std::optional<std::string> parent;
  if (!it->is_null()) {
    if (!it->is_string()) {
      res.Error(400, "parent_id must be a string or null");
      return;
    }
    if (!ReadOptionalText(body, "parent_id", parent, res)) return;
  }
  auto st = db::GroupMove(*db_, req.ctx, tenant, req.Param("id"), parent);
  if (!st) return MapGroupErr(req, res, st.error());
  res.Status(204);
}

void Server::HandleGroupAssignDevices(http::Request& req, http::Response& res) {
  auto [tenant, ok] = MustTenantFromHeader(req, res);
  if (!ok) return;
  json body;
  if (!http::BindJSON(req, res, body, {"device_ids"})) return;
  std::optional<std::string> group_id;
  if (!ReadOptionalText(body, "group_id", group_id, res)) return;
  const json& ids = body["device_ids"];
  if (!ids.is_array()) return BadMember(res, "device_ids", "a list of strings");
  for (const auto& id : ids) {
    if (!id.is_string()) return BadMember(res, "device_ids", "a list of strings");
  }
  // Every id is checked before anything changes; the store gets each in the
  // canonical form, whichever written form of a UUID the client sent.
  std::vector<std::string> device_ids;
  device_ids.reserve(ids.size());
  for (const auto& id : ids) {
    auto canon = ParseUUID(id.get_ref<const std::string&>());
    if (!canon) {
      res.JSON(400, json{{"error", "invalid device id"}, {"value", id}});
      return;
    }
    device_ids.push_back(std::move(*canon));
  }
  auto affected = db::GroupAssignDevices(*db_, req.ctx, tenant, group_id, device_ids);
  if (!affected) return MapGroupErr(req, res, affected.error());
  res.JSON(200, json{{"affected", *affected}});
}

void Server::HandleTree(http::Request& req, http::Response& res) {
  auto [tenant, ok] = MustTenantFromHeader(req, res);
  if (!ok) return;
  // The devices are only counted into their groups: the store counts them
  // and ranks their statuses per group. The groups are read in full before
  // the first count arrives; the builder points into them.
  std::vector<models::DeviceGroup> groups;
  std::optional<TreeBuilder> tree;
  auto read = db::GroupTreeReads(*db_, req.ctx, tenant, groups,
                                 [&](const db::DeviceGroupCount& c) {
                                   if (!tree) tree.emplace(groups);
                                   tree->AddDevices(c.group_id, c.worst_status, c.count);
                                   return Ok();
                                 });
  if (!read) return MapGroupErr(req, res, read.error());
  if (!tree) tree.emplace(groups);
  JsonWriter w;
  tree->WriteJson(w);
  res.JSONText(200, w.Take());
}

void Server::HandleSensorListTenant(http::Request& req, http::Response& res) {
  auto [tenant, ok] = MustTenantFromHeader(req, res);
  if (!ok) return;
  auto sensors = db::SensorListTenant(*db_, req.ctx, tenant);
  if (!sensors) return MapGroupErr(req, res, sensors.error());
  res.JSONText(200, models::ToJsonList(*sensors));
}

void Server::HandleSensorSetDependency(http::Request& req, http::Response& res) {
  auto [tenant, ok] = MustTenantFromHeader(req, res);
  if (!ok) return;
  json body;
  if (!http::BindJSON(req, res, body)) return;
  std::optional<std::string> depends_on;
  if (!ReadOptionalText(body, "depends_on", depends_on, res)) return;
  auto st = db::SensorSetDependency(*db_, req.ctx, tenant, req.Param("sensorId"), depends_on);
  if (!st) return MapGroupErr(req, res, st.error());
  res.Status(204);
}

void Server::HandleSensorSetNode(http::Request& req, http::Response& res) {
  auto [tenant, ok] = MustTenantFromHeader(req, res);
  if (!ok) return;
  json body;
  if (!http::BindJSON(req, res, body)) return;
  std::optional<std::string> node;
  if (!ReadOptionalText(body, "node_id", node, res)) return;
  if (node && node->empty()) node.reset();
  auto st = db::SensorSetNode(*db_, req.ctx, tenant, req.Param("sensorId"), node);
  if (!st) return MapGroupErr(req, res, st.error());
  res.Status(204);
}

}  // namespace bc::control
