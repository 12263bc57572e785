// The JSON of metric points as the agent's transports write them: the
// MetricPoint record with its timestamp in UTC, refusing values that JSON
// cannot carry (NaN and the infinities) instead of writing them as null.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "models/metric_point.h"

namespace bc::models {

// "json: unsupported value: NaN" (or "+Inf", "-Inf").
Error UnsupportedValue(double v);

// Fails with UnsupportedValue when the value or a channel is not finite.
Status CheckFinite(const MetricPoint& p);

// One point as a JSON object.
StatusOr<std::string> MarshalPoint(const MetricPoint& p);

// A list of points as a JSON array ("[]" when empty).
StatusOr<std::string> MarshalPoints(const std::vector<MetricPoint>& points);

}  // namespace bc::models
