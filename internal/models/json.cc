#include "models/json.h"

namespace bc::models {

void WriteJson(JsonWriter& w, const Tenant& r) {
  w.BeginObject()
      .Str("id", r.id)
      .Str("name", r.name)
      .Str("slug", r.slug)
      .OmitRaw("config", r.config)
      .Key("created_at").Time(r.created_at)
      .Key("updated_at").Time(r.updated_at)
      .EndObject();
}

void WriteJson(JsonWriter& w, const User& r) {
  w.BeginObject()
      .Str("id", r.id)
      .Str("tenant_id", r.tenant_id)
      .Str("username", r.username)
      .OmitStr("email", r.email)
      .Str("auth_source", r.auth_source)
      .OmitStr("role", r.role)
      .Key("is_active").Bool(r.is_active)
      .OmitTime("last_login", r.last_login)
      .Key("created_at").Time(r.created_at)
      .EndObject();
}

void WriteJson(JsonWriter& w, const DeviceGroup& r) {
  w.BeginObject()
      .Str("id", r.id)
      .Str("tenant_id", r.tenant_id)
      .OmitStr("parent_id", r.parent_id)
      .Str("name", r.name)
      .OmitStr("description", r.description)
      .OmitStr("location", r.location)
      .OmitDouble("latitude", r.latitude)
      .OmitDouble("longitude", r.longitude)
      .OmitRaw("config", r.config)
      .Key("created_at").Time(r.created_at)
      .OptStr("escalation_policy_id", r.escalation_policy_id)
      .EndObject();
}

void WriteJson(JsonWriter& w, const Device& r) {
  w.BeginObject()
      .Str("id", r.id)
      .Str("tenant_id", r.tenant_id)
      .OmitStr("group_id", r.group_id)
      .Str("name", r.name)
      .Str("address", r.address)
      .OmitStr("device_type", r.device_type)
      .OmitStr("vendor", r.vendor)
      .OmitStr("model", r.model)
      .OmitStr("firmware", r.firmware)
      .OmitStr("sys_descr", r.sys_descr)
      .OmitStr("sys_object_id", r.sys_object_id)
      .OmitRaw("config", r.config)
      .OmitStr("credentials_id", r.credentials_id)
      .Str("status", r.status)
      .OmitTime("last_seen", r.last_seen)
      .Key("created_at").Time(r.created_at)
      .Key("updated_at").Time(r.updated_at)
      .EndObject();
}

void WriteJson(JsonWriter& w, const Sensor& r) {
  w.BeginObject()
      .Str("id", r.id)
      .Str("tenant_id", r.tenant_id)
      .Str("device_id", r.device_id)
      .Str("name", r.name)
      .Str("sensor_type", r.sensor_type)
      .Key("config").Raw(r.config.bytes)  // null when absent
      .Str("interval", r.interval)
      .Str("status", r.status)
      .OmitTime("status_since", r.status_since)
      .OmitStr("message", r.message)
      .Key("is_paused").Bool(r.is_paused)
      .OmitStr("pause_reason", r.pause_reason)
      .OmitStr("dependency_sensor_id", r.dependency_sensor_id)
      .Key("created_at").Time(r.created_at)
      .Key("updated_at").Time(r.updated_at)
      .EndObject();
}

void WriteJson(JsonWriter& w, const Alert& r) {
  w.BeginObject()
      .Str("id", r.id)
      .Str("tenant_id", r.tenant_id)
      .OmitStr("rule_id", r.rule_id)
      .OmitStr("sensor_id", r.sensor_id)
      .OmitStr("device_id", r.device_id)
      .Str("status", r.status)
      .Str("severity", r.severity)
      .OmitStr("message", r.message)
      .OmitDouble("value", r.value)
      .OmitDouble("threshold", r.threshold)
      .Key("triggered_at").Time(r.triggered_at)
      .OmitTime("acknowledged_at", r.acknowledged_at)
      .OmitStr("acknowledged_by", r.acknowledged_by)
      .OmitStr("ack_message", r.ack_message)
      .OmitTime("resolved_at", r.resolved_at)
      .Key("created_at").Time(r.created_at)
      .OmitStr("device_name", r.device_name)
      .OmitStr("sensor_name", r.sensor_name)
      .Key("escalation_level").Int(r.escalation_level)
      .OmitTime("last_escalated_at", r.last_escalated_at)
      .EndObject();
}

void WriteJson(JsonWriter& w, const Metric& r) {
  w.BeginObject()
      .Key("time").Time(r.time)
      .Str("sensor_id", r.sensor_id)
      .Str("channel", r.channel)
      .Key("value").Double(r.value)
      .OmitStr("unit", r.unit)
      .EndObject();
}

void WriteJson(JsonWriter& w, const PushSubscription& r) {
  w.BeginObject()
      .Str("id", r.id)
      .Str("user_id", r.user_id)
      .Str("tenant_id", r.tenant_id)
      .Str("endpoint", r.endpoint)
      .Str("p256dh", r.p256dh)
      .Str("auth", r.auth)
      .OmitStr("user_agent", r.user_agent)
      .Key("created_at").Time(r.created_at)
      .Key("last_seen_at").Time(r.last_seen_at)
      .Str("min_severity", r.min_severity)
      .OmitStr("quiet_hours_start", r.quiet_hours_start)
      .OmitStr("quiet_hours_end", r.quiet_hours_end)
      .OmitStr("quiet_tz", r.quiet_tz)
      .EndObject();
}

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

void WriteJson(JsonWriter& w, const EscalationPolicyRow& r) {
  w.BeginObject()
      .Str("id", r.id)
      .Str("tenant_id", r.tenant_id)
      .Str("name", r.name)
      .Key("steps")
      .Raw(r.steps.bytes)
      .Key("repeat_last")
      .Bool(r.repeat_last)
      .Str("created_at", r.created_at)
      .Str("updated_at", r.updated_at)
      .EndObject();
}

void WriteJson(JsonWriter& w, const NotificationChannel& r) {
  w.BeginObject()
      .Str("id", r.id)
      .Str("tenant_id", r.tenant_id)
      .Str("channel_type", r.channel_type)
      .Key("config")
      .Raw(r.config.bytes)
      .Key("enabled")
      .Bool(r.enabled)
      .StringList("group_ids", r.group_ids)
      .Key("created_at")
      .Time(r.created_at)
      .EndObject();
}

void WriteJson(JsonWriter& w, const NotificationLogRow& r) {
  w.BeginObject()
      .Str("id", r.id)
      .OmitStr("alert_id", r.alert_id)
      .OmitStr("alert_message", r.alert_message)
      .OmitStr("severity", r.severity)
      .Str("channel_type", r.channel_type)
      .OmitStr("destination", r.destination)
      .Str("status", r.status)
      .OmitStr("error_message", r.error_message)
      .Str("sent_at", r.sent_at)
      .EndObject();
}

void WriteJson(JsonWriter& w, const AuditEntry& r) {
  w.BeginObject();
  w.Str("id", r.id);
  w.OmitStr("tenant_id", r.tenant_id);
  w.OmitStr("user_id", r.user_id);
  w.Str("method", r.method);
  w.Str("path", r.path);
  if (r.status_code) w.Key("status_code").Int(*r.status_code);
  if (r.duration_ms) w.Key("duration_ms").Int(*r.duration_ms);
  w.OmitStr("ip_addr", r.ip_addr);
  w.Key("created_at").Time(r.created_at);
  w.EndObject();
}

}  // namespace bc::models
