#include "discovery/adopt.h"

#include <nlohmann/json.hpp>

#include "db/alert_rules.h"
#include "db/devices.h"
#include "db/sensors.h"
#include "discovery/classify.h"

namespace bc::discovery {

namespace {

// Writes one default rule of a new sensor. The outcome is not examined: a
// sensor without its rule is still monitored.
void InsertRule(db::DB& db, const Context& ctx, const std::string& tenant_id,
                const std::string& sensor_id, const RuleDef& rule) {
  (void)db::AlertRuleCreate(db, ctx, tenant_id, sensor_id, rule.condition, rule.threshold,
                            rule.severity, std::nullopt);
}

}  // namespace

std::vector<SensorDef> SensorsForServices(const std::vector<std::string>& services) {
  std::vector<SensorDef> out;
  auto add = [&](const char* name, const char* type) {
    for (const auto& d : out) {
      if (d.name == name) return;
    }
    out.push_back({name, type});
  };
  for (const auto& svc : services) {
    if (svc == "ping") {
      add("Ping", "ping");
    } else if (svc == "snmp") {
      add("SNMP", "snmp");
    } else if (svc == "http") {
      add("HTTP", "http");
    } else if (svc == "https") {
      add("HTTPS", "http");
      add("SSL Certificate", "ssl");
    } else if (svc == "ssh") {
      add("SSH", "ssh");
    }
  }
  add("Ping", "ping");
  return out;
}

std::optional<RuleDef> DefaultRuleFor(std::string_view sensor_type) {
  if (sensor_type == "http") return RuleDef{"gt", 5000, "warning"};
  if (sensor_type == "ping") return RuleDef{"gt", 1000, "warning"};
  if (sensor_type == "ssl") return RuleDef{"lt", 14, "warning"};
  return std::nullopt;
}

RawJson SensorConfigFor(const SensorDef& def, const DiscoveredDevice& host) {
  nlohmann::ordered_json params = nlohmann::ordered_json::object();
  if (def.name == "SNMP") {
    params["community"] = host.community.empty() ? std::string("public") : host.community;
  } else if (def.name == "HTTP") {
    params["url"] = "http://" + host.ip;
  } else if (def.name == "HTTPS") {
    params["url"] = "https://" + host.ip;
  } else if (def.name == "SSL Certificate") {
    params["hostname"] = host.ip;
  }
  nlohmann::ordered_json doc;
  doc["params"] = std::move(params);
  doc["target"] = host.ip;
  return RawJson{DumpJson(doc)};
}

std::string DeviceNameFor(const DiscoveredDevice& host) {
  std::string name = !host.sys_name.empty()   ? host.sys_name
                     : !host.hostname.empty() ? host.hostname
                                              : host.ip;
  if (name.ends_with('.')) name.pop_back();
  return name;
}

StatusOr<Adopted> AutoCreator::CreateFromDiscovery(const Context& ctx,
                                                   const std::string& tenant_id,
                                                   const AdoptOptions& opts,
                                                   const DiscoveredDevice& host) {
  nlohmann::ordered_json meta;
  meta["discovered"] = true;
  meta["latency_ms"] = host.latency_ms;
  meta["sys_descr"] = host.sys_descr;
  meta["sys_oid"] = host.sys_oid;
  const std::string type = host.device_type.empty() ? kTypeUnknown : host.device_type;
  std::optional<std::string> group;
  if (!opts.group_id.empty()) group = opts.group_id;

  auto dev = db::DeviceCreate(db_, ctx, tenant_id, DeviceNameFor(host), host.ip, type, group,
                              RawJson{DumpJson(meta)});
  if (!dev) return Fail(Error::Wrap("AutoCreator: create device", dev.error()));
  Adopted out;
  out.device_id = dev->id;
  if (!dev->created) {
    out.skipped = true;
    return out;
  }
  if (!opts.create_sensors) return out;
  for (const auto& def : SensorsForServices(host.services)) {
    auto id = db::SensorCreate(db_, ctx, tenant_id, out.device_id, def.name, def.sensor_type,
                               SensorConfigFor(def, host), kAdoptedInterval);
    if (!id) continue;
    out.sensor_ids.push_back(*id);
    if (auto rule = DefaultRuleFor(def.sensor_type)) InsertRule(db_, ctx, tenant_id, *id, *rule);
  }
  return out;
}

}  // namespace bc::discovery
