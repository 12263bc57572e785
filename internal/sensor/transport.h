// The ways a check result leaves the agent, as the scheduler sees them. The
// NATS publisher with its disk buffer, the legacy offline buffer and the HTTP
// sink implement these; start-up attaches at most one of publisher and sink.
#pragma once

#include <functional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "models/metric_point.h"

namespace bc::sensor {

using PointList = std::vector<models::MetricPoint>;

// Publishes points, or keeps them for later by itself; an error means a
// point could be neither sent nor kept. `ctx` is the check task's context.
// Safe for concurrent use.
class PointPublisher {
 public:
  virtual ~PointPublisher() = default;
  virtual Status PublishBatch(const Context& ctx, const PointList& points) = 0;
  // True when PublishBatch only hands the points over (no wait on the
  // network or the disk), so that a check's fiber may call it.
  virtual bool OnlyQueues() const { return false; }
};

// The legacy offline buffer: a last resort for points the publisher or the
// sink refused. Safe for concurrent use.
class PointBuffer {
 public:
  virtual ~PointBuffer() = default;
  virtual Status Write(const PointList& points) = 0;
};

// A delivery operation (the HTTP sink's Publish); `ctx` is the check task's
// context. Safe for concurrent use.
using PointSink = std::function<Status(const Context& ctx, const PointList& points)>;

}  // namespace bc::sensor
