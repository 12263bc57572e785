#include "publisher/metric_message.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "models/point_json.h"

namespace bc::publisher {

MetricMessage MessageFromPoint(const models::MetricPoint& p) {
  MetricMessage m;
  m.sensor_id = p.sensor_id;
  m.timestamp = p.timestamp;
  m.status = p.status;
  m.value = p.value;
  m.unit = p.unit;
  m.message = p.message;
  m.plugin = p.plugin;
  m.channels.reserve(p.channels.size());
  for (const auto& [name, v] : p.channels) m.channels.push_back({name, v, p.unit});
  return m;
}

models::MetricPoint PointFromMessage(const MetricMessage& m) {
  models::MetricPoint p;
  p.sensor_id = m.sensor_id;
  p.plugin = m.plugin;
  p.value = m.value;
  p.status = m.status;
  p.message = m.message;
  p.timestamp = m.timestamp;
  p.unit = m.unit;
  for (const auto& c : m.channels) {
    p.channels[c.name] = c.value;
    if (p.unit.empty()) p.unit = c.unit;
  }
  return p;
}

StatusOr<std::string> EncodeMessage(const MetricMessage& m) {
  if (!std::isfinite(m.value)) return Fail(models::UnsupportedValue(m.value));
  for (const auto& c : m.channels) {
    if (!std::isfinite(c.value)) return Fail(models::UnsupportedValue(c.value));
  }
  JsonWriter w;
  w.BeginObject()
      .Str("instance_id", m.instance_id)
      .Str("device_id", m.device_id)
      .Str("sensor_id", m.sensor_id)
      .Str("timestamp", FormatRFC3339(m.timestamp.UTC()))
      .Str("status", m.status)
      .Key("value").Double(m.value);
  if (!m.unit.empty()) w.Str("unit", m.unit);
  if (!m.message.empty()) w.Str("message", m.message);
  if (!m.channels.empty()) {
    w.Key("channels").BeginArray();
    for (const auto& c : m.channels) {
      w.BeginObject().Str("name", c.name).Key("value").Double(c.value);
      if (!c.unit.empty()) w.Str("unit", c.unit);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Str("plugin", m.plugin).EndObject();
  return w.Take();
}

namespace {

Status Text(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(Errorf("metric message: {}: not a string", key));
  out = it->get<std::string>();
  return Ok();
}

Status Number(const nlohmann::json& obj, const char* key, double& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_number()) return Fail(Errorf("metric message: {}: not a number", key));
  out = it->get<double>();
  return Ok();
}

}  // namespace

StatusOr<MetricMessage> DecodeMessage(std::string_view json) {
  nlohmann::json j = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail(Error::New("metric message: invalid JSON"));
  if (!j.is_object()) return Fail(Error::New("metric message: not a JSON object"));
  MetricMessage m;
  std::string ts;
  for (auto [key, out] : {std::pair<const char*, std::string*>{"instance_id", &m.instance_id},
                          {"device_id", &m.device_id},
                          {"sensor_id", &m.sensor_id},
                          {"timestamp", &ts},
                          {"status", &m.status},
                          {"unit", &m.unit},
                          {"message", &m.message},
                          {"plugin", &m.plugin}}) {
    if (auto st = Text(j, key, *out); !st) return Fail(st.error());
  }
  if (auto st = Number(j, "value", m.value); !st) return Fail(st.error());
  if (!ts.empty()) {
    auto t = ParseRFC3339(ts);
    if (!t) return Fail(Error::New("metric message: timestamp: not an RFC 3339 time"));
    m.timestamp = *t;
  }
  if (auto it = j.find("channels"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(Error::New("metric message: channels: not an array"));
    for (const auto& c : *it) {
      if (!c.is_object()) return Fail(Error::New("metric message: channel: not an object"));
      ChannelMsg ch;
      if (auto st = Text(c, "name", ch.name); !st) return Fail(st.error());
      if (auto st = Number(c, "value", ch.value); !st) return Fail(st.error());
      if (auto st = Text(c, "unit", ch.unit); !st) return Fail(st.error());
      m.channels.push_back(std::move(ch));
    }
  }
  return m;
}

}  // namespace bc::publisher
