// The store's own records: a sensor of a tenant with its device's name, a
// runnable check of a sensor node, an outgoing webhook endpoint, a threshold
// rule, a maintenance window, an escalation policy as its list shows it, a
// notification channel, a row of the notification log and an entry of the
// audit log.
//
// Plain values like the records of models/models.h, made by the store's
// operations (which hand them out under the same names in db::) and answered
// by the API; their JSON forms are in models/json.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace bc::models {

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

// One escalation policy as the policy list shows it; the times in the
// database's own text form.
struct EscalationPolicyRow {
  std::string id;
  std::string tenant_id;
  std::string name;
  RawJson steps;  // as stored
  bool repeat_last = false;
  std::string created_at;
  std::string updated_at;
};

// One notification channel of a tenant (a row of notification_configs).
struct NotificationChannel {
  std::string id;
  std::string tenant_id;
  std::string channel_type;  // the `channel` column
  RawJson config;            // the configuration object
  bool enabled = true;
  std::vector<std::string> group_ids;  // empty: every group
  Time created_at;
  // Set by the delivery reads when a stored credential does not open (wrong
  // key, damaged text); that member then reads as empty, and a send through
  // the channel must fail with this error instead. Never written to JSON.
  std::optional<Error> config_error;
};

// One listed row of the notification log, with the message and severity of
// its alert; absent members are left out of JSON.
struct NotificationLogRow {
  std::string id;
  std::optional<std::string> alert_id;
  std::optional<std::string> alert_message;
  std::optional<std::string> severity;
  std::string channel_type;
  std::optional<std::string> destination;
  std::string status;
  std::optional<std::string> error_message;
  std::string sent_at;  // the database's own text of the send time
};

// One listed entry of the audit log; members that are NULL in the table are
// absent, and left out of JSON.
struct AuditEntry {
  std::string id;
  std::optional<std::string> tenant_id;
  std::optional<std::string> user_id;
  std::string method;
  std::string path;
  std::optional<int> status_code;
  std::optional<int64_t> duration_ms;
  std::optional<std::string> ip_addr;
  Time created_at;
};

}  // namespace bc::models
