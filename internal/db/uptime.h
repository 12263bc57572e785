// The reads behind the uptime report of a device and the history of a
// sensor: whether the device is the tenant's, its sensors with what the
// report shows of them, the creation time of a sensor, and row counts per
// time bucket. The counts are walked a page at a time (db/row_stream.h).
//
// Failures come back as the pool gives them for Pool::Query, unwrapped: the
// report's callers wrap them as they wrap those.
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace bc::db {

class Pool;

// Whether the device exists and is the tenant's.
StatusOr<bool> UptimeDeviceExists(Pool& pool, const Context& ctx, const std::string& tenant_id,
                                  const std::string& device_id);

// One sensor of the device as the uptime report reads it.
struct UptimeSensorRow {
  std::string sensor_id;
  std::string name;
  std::string status;   // "" when none
  std::string message;  // "" when none
  bool paused = false;
  std::optional<Time> created;
  bool ever_polled = false;  // a sample of it is stored
  // Its latest alert that is not a test alert.
  std::optional<std::string> last_alert_id;
  std::optional<std::string> last_alert_severity;
  std::optional<Time> last_alert_at;
};

// The device's sensors of the tenant, ordered by name.
StatusOr<std::vector<UptimeSensorRow>> UptimeSensors(Pool& pool, const Context& ctx,
                                                     const std::string& tenant_id,
                                                     const std::string& device_id);

// Row counts of the sensors named (the device's, as UptimeSensors read them
// in the tenant) per bucket: rows with start <= t < end, t the raw row's
// time or (rollup) the roll-up hour's start, in bucket floor((t - start) /
// width_secs). Only those sensors' rows are read, so the count costs what
// they hold, not what the installation holds. `fn` gets each (sensor,
// bucket, count) once; its first error stops the walk and is returned.
Status UptimeBucketCounts(
    Pool& pool, const Context& ctx, const std::vector<std::string>& sensor_ids,
    int64_t width_secs, const Time& start, const Time& end, bool rollup,
    const std::function<Status(const std::string& sensor_id, int64_t bucket, int64_t count)>& fn);

// The sensor's creation time; ErrNoRows() (unwrapped) when the tenant has no
// such sensor.
StatusOr<std::optional<Time>> UptimeSensorCreated(Pool& pool, const Context& ctx,
                                                  const std::string& tenant_id,
                                                  const std::string& sensor_id);

// The sensor's raw row counts per bucket, as UptimeBucketCounts counts them
// (without the tenant: the caller has read the sensor in its tenant).
Status UptimeSensorBucketCounts(Pool& pool, const Context& ctx, const std::string& sensor_id,
                                int64_t width_secs, const Time& start, const Time& end,
                                const std::function<Status(int64_t bucket, int64_t count)>& fn);

}  // namespace bc::db
