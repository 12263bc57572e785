// The records of the shared data model: how the store hands data to the rest
// of the system and how the control server answers its REST API.
//
// Records are plain values without behaviour; every read of the store makes
// new records that belong to the caller. Which members a store operation
// fills is stated by that operation; the others keep their empty value
// (empty text, zero, false, the zero instant, or absent). Identifiers are
// UUID texts in the database's canonical form.
//
// The JSON forms live in models/json.h.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "base/timefmt.h"

namespace bc::models {

// String kinds: texts with a named meaning. The store writes and reads any
// text; the vocabulary is fixed by the code that writes the values.
using AlertState = std::string;     // "active", "acknowledged", "resolved"
using AlertSeverity = std::string;  // "info", "warning", "error", "critical"
using DeviceStatus = std::string;   // "up", "warning", "down", "unknown", "paused"
using SensorType = std::string;     // a check plugin's name: "ping", "snmp", ...

struct Tenant {
  std::string id;
  std::string name;
  std::string slug;
  RawJson config;  // left out of JSON when empty
  Time created_at;
  Time updated_at;
};

struct User {
  std::string id;
  std::string tenant_id;
  std::string username;
  std::optional<std::string> email;          // left out when absent
  std::optional<std::string> password_hash;  // never written to JSON
  std::string auth_source;
  std::optional<std::string> role;  // left out when absent
  bool is_active = false;
  std::optional<Time> last_login;  // left out when absent
  Time created_at;
};

struct DeviceGroup {
  std::string id;
  std::string tenant_id;
  std::optional<std::string> parent_id;    // left out when absent
  std::string name;
  std::optional<std::string> description;  // left out when absent
  std::optional<std::string> location;     // left out when absent
  std::optional<double> latitude;          // left out when absent
  std::optional<double> longitude;         // left out when absent
  RawJson config;                          // left out when empty
  Time created_at;
  std::optional<std::string> escalation_policy_id;  // null when absent
};

struct Device {
  std::string id;
  std::string tenant_id;
  std::optional<std::string> group_id;  // left out when absent (and below)
  std::string name;
  std::string address;
  std::optional<std::string> device_type;
  std::optional<std::string> vendor;
  std::optional<std::string> model;
  std::optional<std::string> firmware;
  std::optional<std::string> sys_descr;
  std::optional<std::string> sys_object_id;
  RawJson config;  // left out when empty
  std::optional<std::string> credentials_id;
  DeviceStatus status;
  std::optional<Time> last_seen;
  Time created_at;
  Time updated_at;
};

struct Sensor {
  std::string id;
  std::string tenant_id;
  std::string device_id;
  std::string name;
  SensorType sensor_type;
  RawJson config;  // null when absent; sensitive parameters decrypted
  std::string interval;
  std::string status;  // "ok", "warn", "crit", "unknown"
  std::optional<Time> status_since;  // left out when absent (and below)
  std::optional<std::string> message;
  bool is_paused = false;
  std::optional<std::string> pause_reason;
  std::optional<std::string> dependency_sensor_id;
  Time created_at;
  Time updated_at;
};

struct Alert {
  std::string id;
  std::string tenant_id;
  std::optional<std::string> rule_id;  // left out when absent (and all optionals)
  std::optional<std::string> sensor_id;
  std::optional<std::string> device_id;
  AlertState status;
  AlertSeverity severity;
  std::optional<std::string> message;
  std::optional<double> value;
  std::optional<double> threshold;
  Time triggered_at;
  std::optional<Time> acknowledged_at;
  std::optional<std::string> acknowledged_by;
  std::optional<std::string> ack_message;
  std::optional<Time> resolved_at;
  Time created_at;
  std::optional<std::string> device_name;
  std::optional<std::string> sensor_name;
  int escalation_level = 0;
  std::optional<Time> last_escalated_at;
};

// One stored sample of one channel of a sensor.
struct Metric {
  Time time;
  std::string sensor_id;
  std::string channel;
  double value = 0;
  std::optional<std::string> unit;  // left out when absent
};

// The arguments of a sample query; no JSON form. Both ends of the range are
// included; an empty channel means every channel.
struct MetricQuery {
  std::string tenant_id;
  std::string sensor_id;
  std::string channel;
  Time start;
  Time end;
};

struct PushSubscription {
  std::string id;
  std::string user_id;
  std::string tenant_id;
  std::string endpoint;
  std::string p256dh;
  std::string auth;
  std::optional<std::string> user_agent;  // left out when absent
  Time created_at;
  Time last_seen_at;
  std::string min_severity;
  std::optional<std::string> quiet_hours_start;  // left out when absent
  std::optional<std::string> quiet_hours_end;    // left out when absent
  std::optional<std::string> quiet_tz;           // left out when absent
};

}  // namespace bc::models
