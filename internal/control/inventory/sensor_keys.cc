// The sensor API key routes: a signed-in user makes keys for sensor agents,
// lists the keys that user made, and deletes them.
#include "control/inventory/sensor_keys.h"

#include <openssl/rand.h>

#include "base/json.h"
#include "base/uuid.h"
#include "control/api/caller.h"
#include "control/api/store_errors.h"
#include "control/api/tenant.h"
#include "control/auth/api_guard.h"
#include "control/server.h"
#include "db/apikeys.h"
#include "db/db.h"

namespace bc::control {

StatusOr<RawKey> GenerateRawKey() {
  unsigned char buf[32];
  if (RAND_bytes(buf, sizeof buf) != 1) return Fail(Error::New("random source failed"));
  static constexpr char kHex[] = "0123456789abcdef";
  RawKey k;
  k.key.reserve(64);
  for (unsigned char b : buf) {
    k.key.push_back(kHex[b >> 4]);
    k.key.push_back(kHex[b & 15]);
  }
  k.digest = HashKey(k.key);
  return k;
}

void Server::HandleSensorKeyCreate(http::Request& req, http::Response& res) {
  std::string user_id = CallerOf(req).user_id.value_or("");
  auto [tenant, found] = MustTenantFromContext(req, res);
  if (!found) return;
  nlohmann::json body;
  if (!http::BindJSON(req, res, body, {"name"})) return;
  const auto& name = body["name"];
  if (!name.is_string()) {
    res.Error(400, "invalid request body: name must be a string");
    return;
  }
  std::optional<std::string> sensor_id;
  if (auto it = body.find("sensor_id"); it != body.end() && !it->is_null()) {
    if (!it->is_string()) {
      res.Error(400, "invalid request body: sensor_id must be a string or null");
      return;
    }
    if (!it->get_ref<const std::string&>().empty()) sensor_id = it->get<std::string>();
  }
  auto raw = GenerateRawKey();
  if (!raw) {
    res.Error(500, "key generation failed");
    return;
  }
  std::optional<std::string> key_tenant;
  if (sensor_id) {
    // A text that is no UUID names no sensor of the tenant.
    StatusOr<bool> ok = false;
    if (IsUUID(*sensor_id) && IsUUID(tenant)) ok = db::SensorTenantOK(*db_, req.ctx, *sensor_id, tenant);
    if (!ok) return AnswerStoreFailure(req, res, ok.error());
    if (!*ok) {
      res.Error(403, "sensor does not belong to this tenant");
      return;
    }
  } else {
    key_tenant = tenant;
  }
  auto id = db::APIKeyCreate(*db_, req.ctx, user_id, name.get<std::string>(), raw->digest, sensor_id,
                             key_tenant);
  if (!id) return AnswerStoreFailure(req, res, id.error());
  nlohmann::json answer{{"id", *id},
                        {"key", raw->key},
                        {"name", name},
                        {"scope", sensor_id ? "sensor" : "probe"},
                        {"sensor_id", sensor_id ? nlohmann::json(*sensor_id) : nlohmann::json(nullptr)}};
  res.JSON(201, answer);
}

void Server::HandleSensorKeyList(http::Request& req, http::Response& res) {
  auto keys = db::APIKeyList(*db_, req.ctx, CallerOf(req).user_id.value_or(""));
  if (!keys) return AnswerStoreFailure(req, res, keys.error());
  res.JSONText(200, JsonArray(*keys, [](JsonWriter& w, const db::APIKeyInfo& k) {
                 w.Raw(db::APIKeyInfoJSON(k));
               }));
}

void Server::HandleSensorKeyDelete(http::Request& req, http::Response& res) {
  auto st = db::APIKeyDelete(*db_, req.ctx, req.Param("id"), CallerOf(req).user_id.value_or(""));
  if (!st) {
    if (st.error().Is(db::ErrNotFound())) {
      res.Error(404, "api key not found");
    } else {
      AnswerStoreFailure(req, res, st.error());
    }
    return;
  }
  res.Status(204);
}

}  // namespace bc::control
