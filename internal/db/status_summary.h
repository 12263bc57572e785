// Plain reads behind the status summaries of the control server: the status
// texts of a device's sensors, one sensor's status with its newest sample,
// and a tenant's device count and sensor counts per status. No procedures:
// plain statements with bound parameters on the store's pool.
//
// The texts are handed out as stored; folding them into summary statuses is
// the caller's.
//
// Thread-safety: safe for concurrent use (one statement per call).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "db/db.h"

namespace bc::db {

struct SensorStatusEntry {
  std::string id;
  std::string name;
  std::string status;
};

// Id, name and status of every sensor of the tenant on the device. A device
// id that is no UUID names no device and gives an empty list. A sensor whose
// status is null cannot be read and fails the whole list.
StatusOr<std::vector<SensorStatusEntry>> DeviceSensorStatusList(DB& db, const Context& ctx,
                                                                const std::string& tenant_id,
                                                                const std::string& device_id);

struct SensorStatusDetail {
  std::string name;
  std::string status;  // as stored, not folded
  std::optional<Time> status_since;
};

// The sensor's name, status and status_since. ErrNotFound (wrapped): no
// sensor of the tenant has this id (or the id is no UUID); a null status
// cannot be read and fails.
StatusOr<SensorStatusDetail> SensorStatusDetailGet(DB& db, const Context& ctx,
                                                   const std::string& tenant_id,
                                                   const std::string& sensor_id);

struct LatestSample {
  double value = 0;
  Time time;
};

// Value and time of the sensor's newest sample, whatever its channel; none
// when it has no samples.
StatusOr<std::optional<LatestSample>> SensorLatestSampleGet(DB& db, const Context& ctx,
                                                            const std::string& sensor_id);

// The number of the tenant's devices.
StatusOr<int64_t> DeviceCountForTenant(DB& db, const Context& ctx, const std::string& tenant_id);

struct StatusCount {
  std::optional<std::string> status;  // none for sensors whose status is null
  int64_t count = 0;
};

// The number of the tenant's sensors per distinct stored status.
StatusOr<std::vector<StatusCount>> SensorStatusCountsForTenant(DB& db, const Context& ctx,
                                                               const std::string& tenant_id);

}  // namespace bc::db
