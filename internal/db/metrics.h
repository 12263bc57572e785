// Store operations on raw samples: one insert per sample and the read of one
// sensor's samples in a time window.
//
// Thread-safety: safe for concurrent use (one statement per call).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "db/db.h"
#include "models/models.h"

namespace bc::db {

// Stores one sample. The zero instant stores the database server's current
// time. The sensor is not checked (deciding who may store samples is the
// caller's task). ErrInvalidInput: empty channel.
Status MetricInsert(DB& db, const Context& ctx, const std::string& sensor_id,
                    const std::string& channel, double value,
                    const std::optional<std::string>& unit, const Time& time);

// The samples of the query's sensor with start <= time <= end, oldest first;
// an empty channel reads every channel. ErrNotAuthorized: the sensor is not
// the tenant's (or does not exist).
StatusOr<std::vector<models::Metric>> MetricQuery(DB& db, const Context& ctx,
                                                  const models::MetricQuery& q);

}  // namespace bc::db
