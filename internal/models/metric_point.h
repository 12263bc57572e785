// MetricPoint: one check result as the sensor agent produces it and the
// control server consumes it (the body of every metric message on the NATS
// stream and the point of the RPC push).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"

namespace bc::models {

struct MetricPoint {
  std::string sensor_id;
  std::string plugin;
  std::string target;
  double value = 0;
  std::string unit;
  std::string status;
  std::string message;
  std::map<std::string, double> channels;  // left out of JSON when empty
  Time timestamp;
};

// JSON with members in declared order: sensor_id, plugin, target, value,
// unit, status, message, channels (only when not empty), timestamp.
// Non-finite numbers are written as null.
std::string ToJson(const MetricPoint& p);

// Reads a point; members that are missing keep their zero values. Fails on
// text that is not a JSON object or on members of the wrong type.
StatusOr<MetricPoint> ParseMetricPoint(std::string_view json);

}  // namespace bc::models
