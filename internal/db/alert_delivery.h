// Store reads of alert delivery: what one alert's notifications need to know
// besides the alert's own fields (the chain of groups above its device, the
// names and state of its device, sensor and alert).
//
// Thread-safety: safe for concurrent use; each operation runs on its own
// pooled connection.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "db/db.h"

namespace bc::db {

// The ids of the device's group and of every group above it; empty for a
// device without a group (or an id that is no UUID). Errors:
// "DeviceGroupChain: %w".
StatusOr<std::vector<std::string>> DeviceGroupChain(DB& db, const Context& ctx,
                                                    const std::string& device_id);

// An alert as its notifications describe it. Texts the database holds
// empty stay empty; a missing device or sensor leaves its names empty.
struct AlertDeliveryInfo {
  std::string device_name;
  std::string device_address;
  std::string sensor_name;
  std::string status;   // the alert's state
  Time triggered_at;    // zero when unset
  std::string message;  // the message with which the alert fired
};

// ErrNotFound (wrapped) when no alert has this id (or it is no UUID).
// Errors: "AlertDeliveryInfoGet: %w".
StatusOr<AlertDeliveryInfo> AlertDeliveryInfoGet(DB& db, const Context& ctx,
                                                 const std::string& alert_id);

}  // namespace bc::db
