// The reads behind the SLA report of a device: its sensors with their
// intervals, and the number of rows a sensor has in a range counted through
// the hourly roll-up (raw rows at the two partial ends, the roll-up's sample
// counts for the whole hours between).
//
// Failures come back as the pool gives them for Pool::Query, unwrapped: the
// report wraps them as it wraps those.
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace bc::db {

class Pool;

// One sensor of the device as the SLA report reads it.
struct SLASensorRow {
  std::string id;
  std::string name;
  int64_t interval_secs = 0;  // 0 when the sensor has none
};

// The device's sensors of the tenant, in the database's order. A row that
// cannot be read ends the read with its error.
StatusOr<std::vector<SLASensorRow>> SLASensors(Pool& pool, const Context& ctx,
                                               const std::string& tenant_id,
                                               const std::string& device_id);

// The sensor's rows (every channel's) with from <= time < head_end or
// tail_start <= time < to, plus the roll-up's sample counts of its hours
// head_end <= bucket < tail_start; 0 when the statement gives no row.
StatusOr<int64_t> SLASensorRowCount(Pool& pool, const Context& ctx, const std::string& sensor_id,
                                    const Time& from, const Time& head_end,
                                    const Time& tail_start, const Time& to);

}  // namespace bc::db
