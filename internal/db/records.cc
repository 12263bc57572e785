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

}  // namespace bc::db
