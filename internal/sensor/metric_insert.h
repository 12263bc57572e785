// The agent's own write of one measurement row in single-box mode.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "db/db.h"

namespace bc::sensor {

// Calls "metric-c" with the sensor id, channel, value, unit (the empty text
// when there is none, never NULL) and the current UTC time. A failed call or
// read gives "MetricInsert: %w"; a non-zero result code gives
// "MetricInsert: procedure returned code %d".
Status MetricInsert(const Context& ctx, db::DB& db, std::string_view sensor_id,
                    std::string_view channel, std::string_view unit, double value);

}  // namespace bc::sensor
