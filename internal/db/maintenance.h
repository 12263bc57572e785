// Store operations on maintenance windows (table maintenance_windows, plain
// statements): the maintenance API's reads and writes, each scoped to a
// tenant, and the alert engine's read of the windows that cover one sensor.
//
// Only the columns id, tenant_id, device_id, sensor_id, name, starts_at,
// ends_at, recurring_cron and created_at are read or written; the table's
// older columns stay empty on the rows made here.
//
// Errors carry the operation's name in front ("MaintenanceGet: db: record
// not found"); a statement the database refuses (an id that is not a UUID,
// a device or sensor that does not exist) gives the database's error behind
// the same prefix.
// Thread-safety: safe for concurrent use (one statement per call).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "db/db.h"
#include "db/records.h"

namespace bc::db {

// Stores the window (id and created_at are made by the database) and gives
// its id. An empty or absent cron expression stores none. Device and sensor
// ids are stored as given; the engine matches windows on the sensor's
// tenant, so a window never covers another tenant's sensors.
StatusOr<std::string> MaintenanceCreate(DB& db, const Context& ctx, const MaintenanceWindow& w);

// Every window of the tenant, latest start first.
StatusOr<std::vector<MaintenanceWindow>> MaintenanceList(DB& db, const Context& ctx,
                                                         const std::string& tenant_id);

// The tenant's windows whose start is at or before the database's current
// time and whose end is at or after it, earliest start first, whatever their
// cron expression and scope.
StatusOr<std::vector<MaintenanceWindow>> MaintenanceActive(DB& db, const Context& ctx,
                                                           const std::string& tenant_id);

// ErrNotFound: the tenant has no window with this id.
StatusOr<MaintenanceWindow> MaintenanceGet(DB& db, const Context& ctx,
                                           const std::string& tenant_id,
                                           const std::string& window_id);

// The members of an update; absent ones keep their stored values. An empty
// cron expression is stored as such and makes the window one-off.
struct MaintenanceChange {
  std::optional<std::string> name;
  std::optional<Time> starts_at;
  std::optional<Time> ends_at;
  std::optional<std::string> recurring_cron;
};

// Changes the tenant's window; another tenant's, or none, is left alone
// without an error.
Status MaintenanceUpdate(DB& db, const Context& ctx, const std::string& tenant_id,
                         const std::string& window_id, const MaintenanceChange& change);

// Deletes the tenant's window; nothing matched is no error.
Status MaintenanceDelete(DB& db, const Context& ctx, const std::string& tenant_id,
                         const std::string& window_id);

// What the engine needs to know of the windows covering one sensor: the
// windows of the sensor's tenant whose scope is the sensor, its device or
// the whole tenant.
struct SensorMaintenance {
  // A one-off window (no or an empty cron expression) holds the database's
  // current time, both ends included.
  bool one_off_active = false;
  // The recurring windows (a cron expression that is set and not empty)
  // whose start and end are both set: expression and length (end - start).
  struct Recurring {
    std::string cron;
    std::chrono::nanoseconds length{0};
  };
  std::vector<Recurring> recurring;
};

// "MaintenanceForSensor: %w".
StatusOr<SensorMaintenance> MaintenanceForSensor(DB& db, const Context& ctx,
                                                 const std::string& sensor_id);

}  // namespace bc::db
