// What the alert engine tells the outside world, and through which seams.
//
// AlertAnnouncer: the live "alert" message to the browsers of a tenant (the
// control server implements it over its websocket hub). Called once for
// every alert the engine opens, suppressed or not; never for a resolution.
//
// AlertDelivery: the way out to people and other programs (signed webhooks,
// browser push, notification channels and their log). The engine calls
// Opened for every new alert that is not suppressed, and Resolved for every
// alert it resolves (suppressed ones included), each once, right after the
// store has recorded the change.
//
// Both are called on the engine's evaluation thread, in the order of the
// pass, never under the engine's lock. They must not call back into the
// engine. The engine waits for each call to return before it goes on with
// the next sensor, so an implementation may do a short look-up of its own
// (the tenant's channels, say) on the calling thread but must hand every
// send to a task of its own; the engine's Stop does not wait for such
// tasks. `pass` is the context of the evaluation pass; Stop cancels it, so
// work that must outlive the pass takes a fresh context.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"

namespace bc::alerting {

// The "alert" websocket message: members id, sensorID, deviceID, severity,
// message and suppressed.
struct AlertAnnouncement {
  std::string tenant_id;  // whose browsers hear of it
  std::string alert_id;
  std::string sensor_id;
  std::string device_id;
  std::string severity;
  std::optional<std::string> message;
  bool suppressed = false;
};

class AlertAnnouncer {
 public:
  virtual ~AlertAnnouncer() = default;
  virtual void AnnounceAlert(const AlertAnnouncement& a) = 0;
};

// A new alert, as the evaluation saw its sensor.
struct AlertOpened {
  std::string tenant_id;
  std::string alert_id;
  std::string sensor_id;
  std::string device_id;
  std::string device_name;     // empty when the device has none
  std::string device_address;  // empty when the device has none
  std::string sensor_name;     // empty when the sensor has none
  std::string sensor_status;   // the sensor's status text at evaluation ("unknown" when empty)
  std::string rule_id;         // empty for configuration rules and the down rule
  std::string condition;       // "gt", ..., or "status_down"
  std::string severity;        // the firing rule's severity
  std::string message;         // the alert's stored message (never empty)
  double value = 0;            // the sample value; 0 when there was none
  double threshold = 0;        // the firing rule's threshold; 0 for the down rule
};

// An alert that the engine resolved because its sensor stopped firing.
struct AlertResolved {
  std::string tenant_id;
  std::string alert_id;
  std::string sensor_id;
  std::string device_id;
  std::string device_name;
  std::string device_address;
  std::string sensor_name;
  std::string sensor_status;  // the sensor's current status text
  std::string message;        // "<device> / <sensor> recovered"
  double value = 0;           // the sample value; 0 when there was none
};

class AlertDelivery {
 public:
  virtual ~AlertDelivery() = default;
  virtual void Opened(const Context& pass, const AlertOpened& a) = 0;
  virtual void Resolved(const Context& pass, const AlertResolved& a) = 0;
};

}  // namespace bc::alerting
