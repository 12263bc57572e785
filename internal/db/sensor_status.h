// Sensor status with its roll-up to the device, pinning of sensors to sensor
// nodes, and the check lists that sensor nodes run.
//
// Thread-safety: safe for concurrent use (one statement per call).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/db.h"
#include "db/records.h"

namespace bc::db {

// Stores a check result's status and message on the sensor (an empty message
// keeps the stored one) and rolls the worst status of the device's live
// sensors up to the device, unless the device is "paused". An empty status
// does nothing. ErrNotFound: no sensor has this id.
Status SensorStatusUpdateByID(DB& db, const Context& ctx, const std::string& sensor_id,
                              const std::string& status, const std::string& message);

// Pins the sensor to a sensor node, or unpins it when the node id is absent.
// ErrNotFound (bare) when the tenant has no such sensor; ErrInvalidInput
// (wrapped) for a node id that is no UUID.
Status SensorSetNode(DB& db, const Context& ctx, const std::string& tenant_id,
                     const std::string& sensor_id, const std::optional<std::string>& node_id);

// The checks of one tenant that the node runs: sensors with a device, not
// paused, unpinned or pinned to this node, oldest first. A sensor whose
// secrets do not decrypt is left out with one log line.
StatusOr<std::vector<NodeCheckConfig>> SensorNodeConfigs(DB& db, const Context& ctx,
                                                         const std::string& tenant_id,
                                                         const std::string& node_id);

// The same over all tenants; an empty node id selects the unpinned sensors.
StatusOr<std::vector<NodeCheckConfig>> SensorConfigsForNode(DB& db, const Context& ctx,
                                                            const std::string& node_id);

}  // namespace bc::db
