// MetricMessage: the record that the publisher's disk buffer keeps for one
// metric point, and its conversions to and from MetricPoint.
//
// JSON members in order: instance_id, device_id (both always empty),
// sensor_id, timestamp (RFC 3339 in UTC), status, value, unit (left out when
// empty), message (left out when empty), channels (array of ChannelMsg, left
// out when empty), plugin. ChannelMsg: name, value, unit (left out when
// empty). Every channel carries the point's unit.
//
// The point's own unit is kept in "unit" so that a point without channels
// keeps its unit through the buffer; records written without that member are
// read back with the unit of their first channel that has one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "models/metric_point.h"

namespace bc::publisher {

struct ChannelMsg {
  std::string name;
  double value = 0;
  std::string unit;
};

struct MetricMessage {
  std::string instance_id;
  std::string device_id;
  std::string sensor_id;
  Time timestamp;
  std::string status;
  double value = 0;
  std::string unit;
  std::string message;
  std::vector<ChannelMsg> channels;
  std::string plugin;
};

// The record of a point; the target is not kept.
MetricMessage MessageFromPoint(const models::MetricPoint& p);

// The point of a record: target empty; channels as a map (a later element
// with the same name replaces an earlier one).
models::MetricPoint PointFromMessage(const MetricMessage& m);

// JSON of a record; fails with "json: unsupported value: ..." on a number
// that is not finite.
StatusOr<std::string> EncodeMessage(const MetricMessage& m);

// Reads a record; fails on text that is not a JSON object, on members of the
// wrong type and on a timestamp that is not RFC 3339. Missing members keep
// their zero values.
StatusOr<MetricMessage> DecodeMessage(std::string_view json);

}  // namespace bc::publisher
