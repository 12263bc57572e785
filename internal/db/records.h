// The store's own records: a sensor of a tenant with its device's name, a
// runnable check of a sensor node, and an outgoing webhook endpoint.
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
  int interval_seconds = 0;  // at least 1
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

void WriteJson(JsonWriter& w, const TenantSensor& r);
void WriteJson(JsonWriter& w, const WebhookEndpoint& r);

}  // namespace bc::db
