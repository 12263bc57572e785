#include "models/metric_point.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace bc::models {

std::string ToJson(const MetricPoint& p) {
  JsonWriter w;
  w.Reserve(192 + p.sensor_id.size() + p.target.size() + p.message.size() +
            32 * p.channels.size());
  w.BeginObject()
      .Str("sensor_id", p.sensor_id)
      .Str("plugin", p.plugin)
      .Str("target", p.target)
      .Key("value").Double(p.value)
      .Str("unit", p.unit)
      .Str("status", p.status)
      .Str("message", p.message);
  if (!p.channels.empty()) {
    w.Key("channels").BeginObject();
    for (const auto& [k, v] : p.channels) w.Key(k).Double(v);
    w.EndObject();
  }
  w.Key("timestamp").Time(p.timestamp).EndObject();
  return w.Take();
}

StatusOr<MetricPoint> ParseMetricPoint(std::string_view json) {
  auto parsed = ParseJson(json);
  if (!parsed) return Fail(parsed.error());
  const nlohmann::json& j = *parsed;
  if (!j.is_object()) return Fail(Error::New("metric point: not a JSON object"));
  MetricPoint p;
  auto text = [&](const char* key, std::string& out) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return Ok();
    if (!it->is_string()) return Fail(Errorf("metric point: {}: not a string", key));
    out = it->get<std::string>();
    return Ok();
  };
  for (auto [key, out] : {std::pair<const char*, std::string*>{"sensor_id", &p.sensor_id},
                          {"plugin", &p.plugin},
                          {"target", &p.target},
                          {"unit", &p.unit},
                          {"status", &p.status},
                          {"message", &p.message}}) {
    if (auto st = text(key, *out); !st) return Fail(st.error());
  }
  if (auto it = j.find("value"); it != j.end() && !it->is_null()) {
    if (!it->is_number()) return Fail(Error::New("metric point: value: not a number"));
    p.value = it->get<double>();
  }
  if (auto it = j.find("channels"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(Error::New("metric point: channels: not an object"));
    for (auto c = it->begin(); c != it->end(); ++c) {
      if (!c.value().is_number()) {
        return Fail(Errorf("metric point: channel {}: not a number", c.key()));
      }
      p.channels[c.key()] = c.value().get<double>();
    }
  }
  if (auto it = j.find("timestamp"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail(Error::New("metric point: timestamp: not a string"));
    auto t = ParseRFC3339(it->get<std::string>());
    if (!t) return Fail(Error::New("metric point: timestamp: not an RFC 3339 time"));
    p.timestamp = *t;
  }
  return p;
}

}  // namespace bc::models
