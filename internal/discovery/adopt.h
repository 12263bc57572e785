// Adoption: turns hosts found by a scan into monitored inventory of a
// tenant: a device per host and, when asked, a default set of sensors chosen
// from the host's services, each with its default threshold rule.
//
// Adoption is idempotent per address: a host whose address already belongs
// to a device of the tenant is reported as skipped and nothing is added to
// it (the device-creation procedure detects the duplicate). Nothing is
// undone on a later failure: a device whose sensors failed stays without
// them, a sensor whose rule failed stays without it; the returned sensor ids
// show what exists.
//
// Sensor configurations use the check plugins' type names and parameter
// keys: {"params": {...}, "target": address}, checked every 60 seconds.
//
// Thread-safety: AutoCreator keeps no state between calls; it runs in the
// adopt request's thread, one host after the other.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/db.h"
#include "discovery/device.h"

namespace bc::discovery {

// The check interval of adopted sensors.
inline constexpr const char* kAdoptedInterval = "60 seconds";

struct AdoptOptions {
  std::string group_id;  // "" : the device joins no group
  bool create_sensors = true;
};

// One sensor to create: display name and sensor type (the plugin's name).
struct SensorDef {
  std::string name;
  std::string sensor_type;
  friend bool operator==(const SensorDef&, const SensorDef&) = default;
};

// A default threshold rule of the alert engine.
struct RuleDef {
  std::string condition;  // "gt", "lt"
  double threshold = 0;
  std::string severity;
  friend bool operator==(const RuleDef&, const RuleDef&) = default;
};

// The sensors for a host's services, in the order of the services, each at
// most once: "ping" Ping; "snmp" SNMP; "http" HTTP; "https" HTTPS (type
// "http") and SSL Certificate (type "ssl"); "ssh" SSH; other services none.
// A Ping sensor is appended when no service gave one.
std::vector<SensorDef> SensorsForServices(const std::vector<std::string>& services);

// "http" gt 5000, "ping" gt 1000, "ssl" lt 14, all "warning"; none for other
// types.
std::optional<RuleDef> DefaultRuleFor(std::string_view sensor_type);

// The stored configuration of one adopted sensor of `host`.
RawJson SensorConfigFor(const SensorDef& def, const DiscoveredDevice& host);

// The device's name: its SNMP system name, else its reverse name, else its
// address, without one trailing dot.
std::string DeviceNameFor(const DiscoveredDevice& host);

struct Adopted {
  std::string device_id;
  std::vector<std::string> sensor_ids;  // in creation order
  bool skipped = false;                 // the address already had a device
};

class AutoCreator {
 public:
  explicit AutoCreator(db::DB& db) : db_(db) {}

  // Creates the device of `host` (and its sensors and rules). A refused
  // device comes back as "AutoCreator: create device: %w", the store's
  // sentinel testable through it (ErrInvalidState: a group of another
  // tenant). Sensor and rule failures are not reported.
  StatusOr<Adopted> CreateFromDiscovery(const Context& ctx, const std::string& tenant_id,
                                        const AdoptOptions& opts, const DiscoveredDevice& host);

 private:
  db::DB& db_;
};

}  // namespace bc::discovery
