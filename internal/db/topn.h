// The reads behind the top-N report of a tenant: every sensor with its row
// count in a range (the downtime ranking), and the sensors ranked by their
// average latency or by their alert count. Ranges are counted through the
// hourly roll-up: raw rows at the two partial ends [from, head_end) and
// [tail_start, to), the roll-up's hours head_end <= bucket < tail_start.
//
// Each read hands its rows to `fn` one at a time, or the error of a row that
// cannot be read; the first error `fn` returns stops the read and is
// returned. The statement's failures come back as the pool gives them,
// unwrapped: the report wraps them as it wraps those.
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace bc::db {

class Pool;

// One sensor of the tenant with its device, its interval and its rows.
struct TopNCountRow {
  std::string sensor_id;
  std::string sensor_name;
  std::string device_id;
  std::string device_name;
  int64_t interval_secs = 0;  // 0 when the sensor has none
  int64_t count = 0;          // raw rows plus the roll-up's sample counts
};

// One ranked sensor with its device and its value (not rounded).
struct TopNValueRow {
  std::string sensor_id;
  std::string sensor_name;
  std::string device_id;
  std::string device_name;
  double value = 0;
};

// The ids of the tenant's sensors, which the two reads below take as
// `sensor_ids`: they read the rows of those sensors alone, so that a
// tenant's report costs what its own sensors hold, however many the other
// tenants have.
StatusOr<std::vector<std::string>> TopNSensorIDs(Pool& pool, const Context& ctx,
                                                 const std::string& tenant_id);

// Every sensor of the tenant, walked a page at a time (db/row_stream.h),
// counting the rows of those among `sensor_ids`.
Status TopNSensorCounts(Pool& pool, const Context& ctx, const std::string& tenant_id,
                        const std::vector<std::string>& sensor_ids, const Time& from,
                        const Time& head_end, const Time& tail_start, const Time& to,
                        const std::function<Status(StatusOr<TopNCountRow> row)>& fn);

// The tenant's sensors among `sensor_ids` with rows of the `channels`, by
// the average of those rows (raw values, and the roll-up's averages weighted
// by their sample counts), highest first, then by sensor name; at most
// `limit`.
Status TopNLatency(Pool& pool, const Context& ctx, const std::string& tenant_id,
                   const std::vector<std::string>& sensor_ids, const Time& from,
                   const Time& head_end, const Time& tail_start, const Time& to,
                   const std::vector<std::string>& channels, int limit,
                   const std::function<Status(StatusOr<TopNValueRow> row)>& fn);

// The tenant's sensors with alerts triggered in [from, to), by their count,
// highest first, then by sensor name; at most `limit`.
Status TopNAlerts(Pool& pool, const Context& ctx, const std::string& tenant_id, const Time& from,
                  const Time& to, int limit,
                  const std::function<Status(StatusOr<TopNValueRow> row)>& fn);

}  // namespace bc::db
