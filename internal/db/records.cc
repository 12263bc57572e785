#include "db/records.h"

namespace bc::db {

void WriteJson(JsonWriter& w, const TenantSensor& r) {
  w.BeginObject()
      .Str("id", r.id)
      .Str("name", r.name)
      .Str("sensor_type", r.sensor_type)
      .Str("status", r.status)
      .Str("device_id", r.device_id)
      .Str("device_name", r.device_name)
      .OmitStr("dependency_sensor_id", r.dependency_sensor_id)
      .OmitStr("sensor_node_id", r.sensor_node_id)
      .EndObject();
}

void WriteJson(JsonWriter& w, const WebhookEndpoint& r) {
  w.BeginObject()
      .Str("id", r.id)
      .Str("tenant_id", r.tenant_id)
      .Str("url", r.url)
      .Str("secret", r.secret)
      .StringList("events", r.events)
      .Key("active").Bool(r.active)
      .Key("created_at").Time(r.created_at)
      .Key("updated_at").Time(r.updated_at)
      .EndObject();
}

namespace {
// Texts that the JSON form leaves out when absent or empty.
std::optional<std::string> Present(const std::optional<std::string>& v) {
  return v && !v->empty() ? v : std::nullopt;
}
}  // namespace

void WriteJson(JsonWriter& w, const AlertRule& r) {
  w.BeginObject()
      .Str("id", r.id)
      .Str("tenant_id", r.tenant_id)
      .OmitStr("sensor_id", Present(r.sensor_id))
      .Str("condition", r.condition)
      .Key("threshold").Double(r.threshold)
      .Str("severity", r.severity)
      .OmitStr("message", Present(r.message))
      .Key("enabled").Bool(r.enabled)
      .Key("created_at").Time(r.created_at)
      .EndObject();
}

void WriteJson(JsonWriter& w, const MaintenanceWindow& r) {
  w.BeginObject()
      .Str("id", r.id)
      .Str("tenant_id", r.tenant_id)
      .OmitStr("device_id", Present(r.device_id))
      .OmitStr("sensor_id", Present(r.sensor_id))
      .Str("name", r.name)
      .Key("starts_at").Time(r.starts_at)
      .Key("ends_at").Time(r.ends_at)
      .OmitStr("recurring_cron", Present(r.recurring_cron))
      .Key("created_at").Time(r.created_at)
      .EndObject();
}

}  // namespace bc::db
