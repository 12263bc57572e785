// The sensor routes: a device's sensors, create (with the custom-script
// checks and the push-sensor ingest token), read, update and delete, and the
// check list that a sensor agent fetches for its node.
#include <fmt/format.h>

#include "base/json.h"
#include "base/quote.h"
#include "base/uuid.h"
#include "control/api/bind.h"
#include "control/inventory/sensor_checks.h"
#include "control/inventory/sensor_keys.h"
#include "control/server.h"
#include "db/sensor_status.h"
#include "db/sensors.h"
#include "models/json.h"
#include "sensorcfg/normalize.h"

namespace bc::control {
namespace {

std::string IntervalText(const std::string& interval) {
  return "invalid interval " + Quote(interval);
}

// A check runs at most once a second: an interval shorter than that (zero or
// negative included) is refused rather than handed to agents as one second.
// Answers 400 (or the store error of an unreadable text) and gives false.
bool CheckInterval(db::DB& db, const http::Request& req, http::Response& res, const std::string& interval) {
  auto seconds = db::SensorIntervalSeconds(db, req.ctx, interval);
  if (!seconds) {
    AnswerStoreError(req, res, seconds.error(), {.bad_value = IntervalText(interval)});
    return false;
  }
  if (*seconds < 1) {
    res.Error(400, IntervalText(interval) + ": must be at least 1 second");
    return false;
  }
  return true;
}

const StoreErrorText kSensorDeleteText{
    .still_referenced = "the sensor is still referenced by alerts or by sensors that depend on it"};

// One entry of the check list, members in their fixed order.
void WriteCheckConfig(JsonWriter& w, const db::NodeCheckConfig& c) {
  std::string target = c.target;
  std::map<std::string, std::string> params;
  if (!c.config.empty()) {
    auto n = sensorcfg::Normalize(c.config.bytes);
    if (!n.target.empty()) target = std::move(n.target);
    params = std::move(n.params);
    if (IsCustomScriptPlugin(c.plugin)) params["config_json"] = c.config.bytes;
  }
  w.BeginObject();
  w.Str("device_id", c.device_id);
  w.Str("sensor_id", c.sensor_id);
  w.Str("plugin_name", c.plugin);
  w.Str("target", target);
  w.Key("params").BeginObject();
  for (const auto& [k, v] : params) w.Str(k, v);
  w.EndObject();
  w.Key("interval_seconds").Int(c.interval_seconds > 0 ? c.interval_seconds : 60);
  w.EndObject();
}

}  // namespace

void Server::HandleSensorList(http::Request& req, http::Response& res) {
  auto tenant = RequestTenant(req, res);
  if (!tenant) return;
  auto device = RequireUUID(res, req.Param("id"), "device id");
  if (!device) return;
  auto sensors = db::SensorList(*db_, req.ctx, *tenant, *device);
  if (!sensors) return AnswerStoreError(req, res, sensors.error());
  res.JSONText(200, models::ToJsonList(*sensors));
}

void Server::HandleSensorCreate(http::Request& req, http::Response& res) {
  auto tenant = RequestTenant(req, res);
  if (!tenant) return;
  auto device = RequireUUID(res, req.Param("id"), "device id");
  if (!device) return;
  nlohmann::json body;
  if (!http::BindJSON(req, res, body, {"name", "sensor_type"})) return;
  std::string name, sensor_type;
  std::optional<std::string> interval, node;
  if (!ReadText(body, "name", name, res) || !ReadText(body, "sensor_type", sensor_type, res) ||
      !ReadOptionalText(body, "interval", interval, res) ||
      !ReadOptionalText(body, "sensor_node_id", node, res)) {
    return;
  }
  // An empty interval takes the store's default.
  if (interval && !interval->empty() && !CheckInterval(*db_, req, res, *interval)) return;
  if (!CheckConfigMember(body, "config", res)) return;
  std::string config = MemberJSON(body, "config");
  if (auto st = ValidateCustomScriptConfig(sensor_type, config); !st) {
    res.Error(400, st.error().Message());
    return;
  }

  std::optional<RawKey> token;
  if (sensor_type == "pushsensor") {
    auto raw = GenerateRawKey();
    if (!raw) {
      LogHandlerError(req, raw.error());
      res.Error(500, "token generation failed");
      return;
    }
    auto injected = InjectPushTokenHash(config, raw->digest);
    if (!injected) {
      res.Error(400, injected.error().Message());
      return;
    }
    config = std::move(*injected);
    token = std::move(*raw);
  }

  const std::string interval_text = interval.value_or("");
  auto id = db::SensorCreate(*db_, req.ctx, *tenant, *device, name, sensor_type, RawJson{config},
                             interval_text);
  if (!id) {
    return AnswerStoreError(req, res, id.error(), {.bad_value = IntervalText(interval_text)});
  }

  if (node && !node->empty()) {
    // A node id that cannot bind leaves the sensor created and unbound.
    auto node_id = ParseUUID(*node);
    if (!node_id) {
      res.Error(400, "sensor created but probe binding failed: sensor_node_id " + Quote(*node) +
                         " is not a UUID");
      return;
    }
    if (auto st = db::SensorSetNode(*db_, req.ctx, *tenant, *id, node_id); !st) {
      // The sensor stays, unbound; the answer says so.
      std::string cause = st.error().Is(db::ErrNotFound()) ? st.error().Message()
                                                           : std::string(kInternalErrorText);
      if (!st.error().Is(db::ErrNotFound())) LogHandlerError(req, st.error());
      res.Error(400, "sensor created but probe binding failed: " + cause);
      return;
    }
  }

  nlohmann::json answer{{"id", *id}};
  if (token) {
    answer["push_ingest_token"] = token->key;
    answer["push_url"] = fmt::format("/api/v2/sensors/{}/push", *id);
    answer["note"] = "Save this token — it will not be shown again.";
  }
  res.JSON(201, answer);
}

void Server::HandleSensorGet(http::Request& req, http::Response& res) {
  auto tenant = RequestTenant(req, res);
  if (!tenant) return;
  auto id = RequireUUID(res, req.Param("sensorId"), "sensor id");
  if (!id) return;
  auto sensor = db::SensorGet(*db_, req.ctx, *tenant, *id);
  if (!sensor) return AnswerStoreError(req, res, sensor.error());
  res.JSONText(200, models::ToJson(*sensor));
}

void Server::HandleSensorUpdate(http::Request& req, http::Response& res) {
  auto tenant = RequestTenant(req, res);
  if (!tenant) return;
  auto id = RequireUUID(res, req.Param("sensorId"), "sensor id");
  if (!id) return;
  nlohmann::json body;
  if (!http::BindJSON(req, res, body)) return;
  std::optional<std::string> interval;
  std::optional<bool> paused;
  if (!ReadOptionalText(body, "interval", interval, res) ||
      !ReadOptionalBool(body, "is_paused", paused, res)) {
    return;
  }
  // An empty text is no interval: refused like any text the database cannot
  // read (absent or null keeps the stored one).
  if (interval && !CheckInterval(*db_, req, res, *interval)) return;
  // Absent or null keeps the stored configuration. A new one replaces it
  // whole; the store keeps a push sensor's ingest token hash.
  RawJson config;
  if (auto it = body.find("config"); it != body.end() && !it->is_null()) {
    if (!it->is_object()) {
      res.Error(400, "config must be a JSON object");
      return;
    }
    if (!CheckConfigMember(body, "config", res)) return;
    config.bytes = DumpJson(*it);
  }
  auto st = db::SensorUpdate(*db_, req.ctx, *tenant, *id, config, interval, paused);
  if (!st) {
    return AnswerStoreError(req, res, st.error(),
                            {.bad_value = IntervalText(interval.value_or(""))});
  }
  res.Status(204);
}

void Server::HandleSensorDelete(http::Request& req, http::Response& res) {
  auto tenant = RequestTenant(req, res);
  if (!tenant) return;
  auto id = RequireUUID(res, req.Param("sensorId"), "sensor id");
  if (!id) return;
  auto st = db::SensorDelete(*db_, req.ctx, *tenant, *id);
  if (!st) return AnswerStoreError(req, res, st.error(), kSensorDeleteText);
  res.Status(204);
}

void Server::HandleSensorListByNode(http::Request& req, http::Response& res) {
  std::string node_text = req.Query("sensor_node_id");
  if (node_text.empty()) {
    res.Error(400, "sensor_node_id query parameter is required");
    return;
  }
  auto node = RequireUUID(res, node_text, "sensor_node_id");
  if (!node) return;
  auto tenant = RequestTenant(req, res);
  if (!tenant) return;
  auto checks = db::SensorNodeConfigs(*db_, req.ctx, *tenant, *node);
  if (!checks) return AnswerStoreError(req, res, checks.error());
  res.JSONText(200, JsonArray(*checks, WriteCheckConfig));
}

}  // namespace bc::control
