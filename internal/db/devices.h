// Store operations on devices. Each calls one stored procedure that takes the
// tenant first and checks ownership itself; errors carry the operation's name
// in front ("DeviceGet: db: record not found") and keep the store's sentinel
// errors testable through the wrapping.
//
// Thread-safety: safe for concurrent use (one statement per call).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/db.h"
#include "models/models.h"

namespace bc::db {

struct DeviceCreated {
  std::string id;
  bool created = false;  // false: the tenant already had a device at this address
};

// Creates a device, or gives the id of the tenant's device that already has
// exactly this address (created = false). An empty config is stored as "{}".
// ErrInvalidInput: empty name or address; ErrInvalidState: a group that is
// not the tenant's; ErrNotAuthorized: no such tenant.
StatusOr<DeviceCreated> DeviceCreate(DB& db, const Context& ctx, const std::string& tenant_id,
                                     const std::string& name, const std::string& address,
                                     const std::optional<std::string>& device_type,
                                     const std::optional<std::string>& group_id,
                                     const RawJson& config);

// Fills ID, TenantID, Name, Address, DeviceType, Status, LastSeen, Config and
// CreatedAt; never the group.
StatusOr<models::Device> DeviceGet(DB& db, const Context& ctx, const std::string& tenant_id,
                                   const std::string& device_id);

// Absent texts and an empty config keep the stored values. The only way a
// device's status is set directly (it is how a device becomes "paused").
Status DeviceUpdate(DB& db, const Context& ctx, const std::string& tenant_id,
                    const std::string& device_id, const std::optional<std::string>& name,
                    const std::optional<std::string>& address,
                    const std::optional<std::string>& device_type,
                    const std::optional<std::string>& status, const RawJson& config);

// Deletes the device, its sensors and their samples in one statement.
Status DeviceDelete(DB& db, const Context& ctx, const std::string& tenant_id,
                    const std::string& device_id);

// The tenant's devices ordered by name, with their groups; Config and
// UpdatedAt stay empty.
StatusOr<std::vector<models::Device>> DeviceList(DB& db, const Context& ctx,
                                                 const std::string& tenant_id);

// DeviceList one device at a time, for callers that only tally the list:
// `fn` sees each device in list order, read into one record that the next
// row overwrites. The same reads, checks and errors as DeviceList; an error
// that `fn` gives stops the walk and is returned unchanged. Nothing is
// handed to `fn` when the read fails before the first row is checked.
Status DeviceListEach(DB& db, const Context& ctx, const std::string& tenant_id,
                      const std::function<Status(const models::Device&)>& fn);

// How many of a tenant's devices are filed in one group (absent: in none),
// and the worst of their statuses as the tree ranks them.
struct DeviceGroupCount {
  std::optional<std::string> group_id;
  int64_t count = 0;
  // "down", "warning", "up" or "paused" when one of the devices has it (the
  // first of these in that order); otherwise "".
  std::string worst_status;
};

// The tenant's devices counted by group, for callers that only count devices
// into their groups and rank their statuses: `fn` sees each count, in no
// particular order, read into one record that the next overwrites. Rolling
// these up gives what rolling up the devices of DeviceListEach gives (each
// device a count of one with its own status), with the same errors: when a
// device holds an instant the device list refuses, the counts come from
// DeviceListEach itself, one per device, which then fails as the list does.
// An error that `fn` gives stops the walk and is returned unchanged.
Status DeviceGroupCountsEach(DB& db, const Context& ctx, const std::string& tenant_id,
                             const std::function<Status(const DeviceGroupCount&)>& fn);
// DeviceGroupCountsEach's reading of the rows of "device-group-counts"
// called in binary form (or of the failure to call it), for callers that
// made the call themselves.
Status DeviceGroupCountsFromRows(DB& db, const Context& ctx, const std::string& tenant_id,
                                 const StatusOr<Rows>& rows,
                                 const std::function<Status(const DeviceGroupCount&)>& fn);

}  // namespace bc::db
