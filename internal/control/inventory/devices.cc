// The device routes: list, create (once per address and tenant), read,
// update and delete, each within the request's tenant.
#include "base/json.h"
#include "control/api/bind.h"
#include "control/server.h"
#include "db/devices.h"
#include "models/json.h"

namespace bc::control {
namespace {

const StoreErrorText kDeviceDeleteText{
    .still_referenced = "the device is still referenced by alerts or by sensors of other devices"};

}  // namespace

void Server::HandleDeviceList(http::Request& req, http::Response& res) {
  auto tenant = RequestTenant(req, res);
  if (!tenant) return;
  // Each device is written as its row arrives, from one reused record: the
  // same answer as encoding the whole list, without a record per row.
  JsonWriter w;
  w.BeginArray();
  auto st = db::DeviceListEach(*db_, req.ctx, *tenant, [&](const models::Device& d) {
    models::WriteJson(w, d);
    return Ok();
  });
  if (!st) return AnswerStoreError(req, res, st.error());
  w.EndArray();
  res.JSONText(200, w.Take());
}

void Server::HandleDeviceCreate(http::Request& req, http::Response& res) {
  auto tenant = RequestTenant(req, res);
  if (!tenant) return;
  nlohmann::json body;
  if (!http::BindJSON(req, res, body, {"name", "address"})) return;
  std::string name, address;
  std::optional<std::string> device_type, group_id;
  RawJson config;
  if (!ReadText(body, "name", name, res) || !ReadText(body, "address", address, res) ||
      !ReadOptionalText(body, "device_type", device_type, res) ||
      !ReadOptionalUUID(body, "group_id", group_id, res) ||
      !ReadOptionalConfig(body, "config", config, res)) {
    return;
  }
  auto made = db::DeviceCreate(*db_, req.ctx, *tenant, name, address, device_type, group_id, config);
  if (!made) {
    if (made.error().Is(db::ErrInvalidState())) {
      res.Error(400, "group_id does not belong to this tenant");
      return;
    }
    return AnswerStoreError(req, res, made.error());
  }
  if (!made->created) {
    res.JSON(409, {{"id", made->id}, {"error", "a device with this address already exists"}});
    return;
  }
  res.JSON(201, {{"id", made->id}});
}

void Server::HandleDeviceGet(http::Request& req, http::Response& res) {
  auto tenant = RequestTenant(req, res);
  if (!tenant) return;
  auto id = RequireUUID(res, req.Param("id"), "device id");
  if (!id) return;
  auto device = db::DeviceGet(*db_, req.ctx, *tenant, *id);
  if (!device) return AnswerStoreError(req, res, device.error());
  res.JSONText(200, models::ToJson(*device));
}

void Server::HandleDeviceUpdate(http::Request& req, http::Response& res) {
  auto tenant = RequestTenant(req, res);
  if (!tenant) return;
  auto id = RequireUUID(res, req.Param("id"), "device id");
  if (!id) return;
  nlohmann::json body;
  if (!http::BindJSON(req, res, body)) return;
  std::optional<std::string> name, address, device_type, status;
  RawJson config;
  if (!ReadOptionalText(body, "name", name, res) ||
      !ReadOptionalText(body, "address", address, res) ||
      !ReadOptionalText(body, "device_type", device_type, res) ||
      !ReadOptionalText(body, "status", status, res) ||
      !ReadOptionalConfig(body, "config", config, res)) {
    return;
  }
  auto st = db::DeviceUpdate(*db_, req.ctx, *tenant, *id, name, address, device_type, status,
                             config);
  if (!st) return AnswerStoreError(req, res, st.error());
  res.Status(204);
}

void Server::HandleDeviceDelete(http::Request& req, http::Response& res) {
  auto tenant = RequestTenant(req, res);
  if (!tenant) return;
  auto id = RequireUUID(res, req.Param("id"), "device id");
  if (!id) return;
  auto st = db::DeviceDelete(*db_, req.ctx, *tenant, *id);
  if (!st) return AnswerStoreError(req, res, st.error(), kDeviceDeleteText);
  res.Status(204);
}

}  // namespace bc::control
