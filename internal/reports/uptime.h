// Device uptime and sensor status history: the period is cut into equal
// buckets and a bucket is "up" when the sensor delivered anything in it.
//
// Called by the uptime and history handlers on their request threads. The
// device answer costs four statements whatever the number of sensors: the
// existence check, the sensor list (with its newest alert and ever-polled
// flag) and one grouped count per series; the 30-day series reads the hourly
// roll-up. Bucket starts are offsets from `now`, not clock hours. No state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "db/pg.h"

namespace bc::reports {

struct TimelineBucket {
  Time start;
  std::string status;  // "up", "down" or "nodata"
};

struct SensorUptime {
  std::string sensor_id;
  std::string name;
  std::string status;
  std::string message;
  bool paused = false;
  std::optional<double> uptime_24h;
  std::optional<double> uptime_30d;
  std::optional<Time> uptime_30d_since;
  std::optional<std::string> last_alert_id;
  std::optional<std::string> last_alert_severity;
  std::optional<Time> last_alert_at;
};

struct DeviceUptimeResult {
  std::string device_id;
  std::optional<double> uptime_24h;
  std::optional<double> uptime_30d;
  std::optional<Time> uptime_30d_since;
  std::vector<SensorUptime> sensors;  // by name; written as null when empty
  int sensors_counted = 0;
  int sensors_total = 0;
};

// Row counts per sensor id, one entry per bucket index.
using BucketCountMap = std::unordered_map<std::string, std::vector<int64_t>>;

// One grouped count for the sensors named, the device's sensors of the
// tenant as the device answer lists them: rows with start <= t < end, t the
// raw row's time or (rollup) the roll-up hour's start, counted in bucket
// floor((t - start) / width). It reads those sensors' rows alone.
StatusOr<BucketCountMap> BucketCounts(const Context& ctx, db::Pool& pool,
                                      const std::vector<std::string>& sensor_ids,
                                      int64_t width_secs, const Time& start, const Time& end,
                                      int buckets, bool rollup);

// Bucket i starts at start + i * width: "up" with a row count of at least 1,
// else "down" when it ends after the sensor's creation, else "nodata".
// `counts` may be null (no rows at all); a missing creation time counts as
// long ago.
std::vector<TimelineBucket> BuildTimeline(const Time& start, int64_t width_secs, int buckets,
                                          const std::optional<Time>& created,
                                          const std::vector<int64_t>* counts);

// up / counted x 100 rounded to two decimals, over the buckets that are not
// "nodata"; none when no bucket counts or the sensor was never polled.
std::optional<double> AvailabilityFromBuckets(const std::vector<TimelineBucket>& buckets,
                                              bool ever_polled);

// nullopt: no such device in the tenant. `now` is taken to the microsecond.
// Failures: the database's errors unchanged.
StatusOr<std::optional<DeviceUptimeResult>> DeviceUptimeData(const Context& ctx, db::Pool& pool,
                                                             const std::string& tenant_id,
                                                             const std::string& device_id,
                                                             const Time& now);

struct SensorHistoryResult {
  std::string sensor_id;
  std::string window;  // "24h" or "7d"
  int64_t bucket_seconds = 0;
  std::vector<TimelineBucket> buckets;  // oldest first
};

// `window` "7d" gives 84 buckets of 2 hours; any other text 48 of 30 minutes
// named "24h". nullopt: no such sensor in the tenant.
StatusOr<std::optional<SensorHistoryResult>> SensorHistory(const Context& ctx, db::Pool& pool,
                                                           const std::string& tenant_id,
                                                           const std::string& sensor_id,
                                                           std::string_view window,
                                                           const Time& now);

std::string DeviceUptimeJSON(const DeviceUptimeResult& r);
// {"bucket_seconds","buckets","sensor_id","window"}
std::string SensorHistoryJSON(const SensorHistoryResult& r);

}  // namespace bc::reports
