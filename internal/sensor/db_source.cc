#include "sensor/db_source.h"

#include "db/sensor_status.h"
#include "sensorcfg/normalize.h"

namespace bc::sensorapp {

bool IsCustomScriptPlugin(std::string_view plugin) {
  return plugin == "exec" || plugin == "httpjson" || plugin == "promscrape" ||
         plugin == "pushsensor";
}

sensor::CheckConfig CheckFromNodeConfig(const db::NodeCheckConfig& row) {
  sensor::CheckConfig c;
  c.sensor_id = row.sensor_id;
  c.target = row.target;
  c.plugin = row.plugin;
  c.interval = std::chrono::seconds(row.interval_seconds);
  if (!row.config.empty()) {
    auto n = sensorcfg::Normalize(row.config.bytes);
    if (!n.target.empty()) c.target = std::move(n.target);
    c.params = std::move(n.params);
    if (IsCustomScriptPlugin(row.plugin)) c.params["config_json"] = row.config.bytes;
  }
  return c;
}

StatusOr<std::vector<sensor::CheckConfig>> DBConfigSource::Fetch(const Context& ctx) {
  auto rows = db::SensorConfigsForNode(db_, ctx, node_id_);
  if (!rows) return Fail(rows.error());
  std::vector<sensor::CheckConfig> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(CheckFromNodeConfig(r));
  return out;
}

}  // namespace bc::sensorapp
