// The body of every signed webhook delivery: one alert event, encoded once
// per event and posted unchanged to each endpoint.
//
// JSON form of AlertEvent, members in this order: "event", "timestamp"
// (RFC 3339, fractional seconds as needed, the time's own offset), "tenant_id",
// "alert". AlertPayload: "id" and "severity" always; "sensor_name",
// "device_name", "device_address", "status", "message" and "unit" left out
// when empty; "value" and "threshold" left out when exactly 0.
//
// Thread-safety: plain values and a stateless encoder.
#pragma once

#include <string>

#include "base/error.h"
#include "base/timefmt.h"

namespace bc::webhooks {

struct AlertPayload {
  std::string id;
  std::string sensor_name;
  std::string device_name;
  std::string device_address;
  std::string status;
  std::string severity;
  std::string message;
  double value = 0;
  double threshold = 0;
  std::string unit;
};

struct AlertEvent {
  std::string event;  // "alert.triggered" or "alert.resolved"
  Time timestamp;     // the zero instant: filled with the dispatch time
  std::string tenant_id;
  AlertPayload alert;
};

// The JSON bytes of the event as it stands (a zero timestamp is written as
// such). Fails with "json: unsupported value: NaN" (or "+Inf", "-Inf") when
// `value` or `threshold` is not a finite number.
StatusOr<std::string> EncodeEvent(const AlertEvent& e);

// The body of the test route's delivery: {"event":"test","message":"This is
// a test webhook from Brindlecot","timestamp": now in UTC}.
std::string TestEventBody(const Time& now);

}  // namespace bc::webhooks
