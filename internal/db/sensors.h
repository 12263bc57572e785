// Store operations on sensors. All but SensorGetAny call stored procedures
// that take the tenant first and check ownership themselves; errors carry the
// operation's name in front ("SensorGet: db: not authorized").
//
// Sensitive parameters of a configuration are encrypted on the way in and
// decrypted on the way out (db/sensor_config.h). A configuration whose
// secrets do not decrypt is never handed out: the read fails.
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/db.h"
#include "db/records.h"
#include "models/models.h"

namespace bc::db {

// The configuration member that holds a push sensor's ingest token hash.
inline constexpr const char* kPushTokenHashKey = "push_ingest_token_hash";

// Creates a sensor on a device of the tenant and gives its id. An empty
// config is stored as "{}", an empty interval as 60 seconds.
// ErrNotAuthorized: the device is not the tenant's (or does not exist).
StatusOr<std::string> SensorCreate(DB& db, const Context& ctx, const std::string& tenant_id,
                                   const std::string& device_id, const std::string& name,
                                   const std::string& sensor_type, const RawJson& config,
                                   const std::string& interval);

// The length in seconds of an interval text as the database reads it ("90s",
// "5 minutes", "-1 days", "01:00:00"); a month counts as 30 days. A text the
// database cannot read fails with its error ("SensorInterval: %w", SQLSTATE
// class 22).
StatusOr<double> SensorIntervalSeconds(DB& db, const Context& ctx, const std::string& interval);

// Fills ID, TenantID, DeviceID, Name, SensorType, Config (decrypted), Status,
// Message, IsPaused and CreatedAt.
StatusOr<models::Sensor> SensorGet(DB& db, const Context& ctx, const std::string& tenant_id,
                                   const std::string& sensor_id);

// Reads a sensor by id in any tenant: ID, TenantID, DeviceID, Name,
// SensorType, Config (decrypted), IsPaused, CreatedAt and UpdatedAt. No such
// sensor fails with ErrNoRows() wrapped.
StatusOr<models::Sensor> SensorGetAny(DB& db, const Context& ctx, const std::string& sensor_id);

// Replaces the config when one is given (an empty one keeps the stored
// config), and sets interval and paused when present. A push sensor keeps
// the ingest token hash of its stored config whatever the new config holds,
// so its push ingest goes on working after an edit.
Status SensorUpdate(DB& db, const Context& ctx, const std::string& tenant_id,
                    const std::string& sensor_id, const RawJson& config,
                    const std::optional<std::string>& interval,
                    const std::optional<bool>& paused);

// Deletes the sensor and its samples in one statement.
Status SensorDelete(DB& db, const Context& ctx, const std::string& tenant_id,
                    const std::string& sensor_id);

// The device's sensors ordered by name, without their configs.
StatusOr<std::vector<models::Sensor>> SensorList(DB& db, const Context& ctx,
                                                 const std::string& tenant_id,
                                                 const std::string& device_id);

// Every sensor of the tenant with its device's name, ordered by device name
// and sensor name.
StatusOr<std::vector<TenantSensor>> SensorListTenant(DB& db, const Context& ctx,
                                                     const std::string& tenant_id);

// The ids among `sensor_ids` (UUID texts) of the tenant's sensors, in their
// canonical text, in one look-up ("SensorTenantOK: %w").
StatusOr<std::vector<std::string>> SensorTenantOK(DB& db, const Context& ctx,
                                                  const std::string& tenant_id,
                                                  const std::vector<std::string>& sensor_ids);

// What an agent's configuration request reads of a sensor in any tenant: its
// type, its stored configuration as is, and its device's address. No such
// sensor fails with ErrNoRows() wrapped ("SensorProbeConfig: %w").
struct SensorProbeConfig {
  std::string id;
  std::string sensor_type;
  std::optional<std::string> config;
  std::optional<std::string> address;
};
StatusOr<SensorProbeConfig> SensorProbeConfigGet(DB& db, const Context& ctx,
                                                 const std::string& sensor_id);

// The advisory lock name under which a tenant's dependency links are set
// one at a time.
inline constexpr const char* kSensorDependencyLock = "sensor-dependency";

// Sets (or, with no depends-on id, clears) the sensor's dependency.
// ErrInvalidState: the link would close a loop of dependencies (the sensor
// itself, or a sensor that already depends on it, directly or through
// others); ErrInvalidInput: the dependency is not a sensor of the tenant;
// ErrNotAuthorized / ErrNotFound: the sensor is another tenant's / missing.
Status SensorSetDependency(DB& db, const Context& ctx, const std::string& tenant_id,
                           const std::string& sensor_id,
                           const std::optional<std::string>& depends_on);

}  // namespace bc::db
