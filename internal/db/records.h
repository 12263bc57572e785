// The store's own records: a sensor of a tenant with its device's name, a
// runnable check of a sensor node, an outgoing webhook endpoint, a threshold
// rule and a maintenance window.
//
// Plain values like the records of models/models.h; their JSON writers follow
// the same rules (declared order, optional members left out when absent,
// lists never null).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace bc::db {

// One sensor of a tenant with its device's name (the tenant-wide list).
struct TenantSensor {
  std::string id;
  std::string name;
  std::string sensor_type;
  std::string status;
  std::string device_id;
  std::string device_name;
  std::optional<std::string> dependency_sensor_id;  // left out when absent
  std::optional<std::string> sensor_node_id;        // left out when absent
};

// One runnable check of a sensor node; no JSON form of its own.
struct NodeCheckConfig {
  std::string sensor_id;
  std::string device_id;
  std::string plugin;  // the sensor type
  std::string target;  // the device's address
  int interval_seconds = 0;  // at least 1; 60 for a stored interval under one second
  RawJson config;  // sensitive parameters decrypted
};

// One outgoing webhook target of a tenant.
struct WebhookEndpoint {
  std::string id;
  std::string tenant_id;
  std::string url;
  std::string secret;  // empty for unsigned delivery
  std::vector<std::string> events;
  bool active = false;
  Time created_at;
  Time updated_at;
  // Set by the reads when the stored secret does not open (wrong key,
  // damaged text); `secret` is then empty and nothing may be sent unsigned
  // in its place. Never written to JSON.
  std::optional<Error> secret_error;
};

// One threshold rule of a tenant (table alert_rules_v2).
struct AlertRule {
  std::string id;
  std::string tenant_id;
  std::optional<std::string> sensor_id;  // left out when absent
  std::string condition;                 // "gt", "lt", "eq", "gte", "lte"
  double threshold = 0;
  std::string severity;
  std::optional<std::string> message;  // left out when absent or empty
  bool enabled = false;
  Time created_at;
};

// One maintenance window of a tenant: a sensor, a device or (with neither)
// the whole tenant; one-off between its instants, or recurring on a cron
// expression with the length from start to end.
struct MaintenanceWindow {
  std::string id;
  std::string tenant_id;
  std::optional<std::string> device_id;       // left out when absent
  std::optional<std::string> sensor_id;       // left out when absent
  std::string name;
  Time starts_at;
  Time ends_at;
  std::optional<std::string> recurring_cron;  // left out when absent or empty
  Time created_at;
};

void WriteJson(JsonWriter& w, const TenantSensor& r);
void WriteJson(JsonWriter& w, const WebhookEndpoint& r);
void WriteJson(JsonWriter& w, const AlertRule& r);
void WriteJson(JsonWriter& w, const MaintenanceWindow& r);

}  // namespace bc::db
