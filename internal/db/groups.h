// Store operations on device groups: one tree of groups per tenant, each
// group under at most one parent of the same tenant, each device in at most
// one group.
//
// The procedures keep the tree a tree: a parent must be a group of the
// tenant, a move may not put a group under itself or under one of its
// descendants, and the moves and deletions of one tenant run one at a time
// under the tenant's group-tree lock (a transaction-scoped advisory lock), so
// two opposing moves cannot both pass their checks and a parent and its
// child deleted together do not trip over each other.
//
// Errors carry the operation's name in front ("GroupMove: db: invalid
// state"); callers tell failures apart by the store's sentinels through the
// wrapping. Ids that are not UUID texts name no group: they fail like an id
// that names nothing (ErrNotFound for the group operated on, ErrInvalidInput
// for a parent or target group) instead of with a database error.
//
// Thread-safety: safe for concurrent use; each operation runs on its own
// pooled connection.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/db.h"
#include "db/devices.h"
#include "models/models.h"

namespace bc::db {

// The advisory lock name shared by group moves and deletions; with the
// tenant's id it forms the two keys of pg_advisory_xact_lock.
inline constexpr const char* kGroupTreeLock = "group-move";

// Creates a group under `parent_id` (a root when absent) and gives its id.
// The name loses the spaces at both ends; an empty config is stored as "{}".
// ErrInvalidInput: blank name, or a parent that is not a group of the
// tenant; ErrNotAuthorized: no such tenant.
StatusOr<std::string> GroupCreate(DB& db, const Context& ctx, const std::string& tenant_id,
                                  const std::string& name,
                                  const std::optional<std::string>& description,
                                  const std::optional<std::string>& parent_id,
                                  const RawJson& config,
                                  const std::optional<std::string>& location,
                                  std::optional<double> latitude,
                                  std::optional<double> longitude);

// One group of the tenant. ErrNotAuthorized (wrapped): a group of another
// tenant; ErrNotFound (wrapped): no group has this id.
StatusOr<models::DeviceGroup> GroupGet(DB& db, const Context& ctx, const std::string& tenant_id,
                                       const std::string& group_id);

// Every group of the tenant, ordered by name. ErrNotAuthorized: no such
// tenant.
StatusOr<std::vector<models::DeviceGroup>> GroupList(DB& db, const Context& ctx,
                                                     const std::string& tenant_id);

// GroupList's reading of the rows of "group-rall" called in binary form (or
// of the failure to call it), for callers that made the call themselves.
StatusOr<std::vector<models::DeviceGroup>> GroupListFromRows(const StatusOr<Rows>& rows,
                                                             const std::string& tenant_id);

// The reads of the tenant's tree: GroupList into `groups`, then
// DeviceGroupCountsEach with `fn`, both calls made back to back on one
// pooled connection (one wait for a connection per tree, none held while
// rows are decoded). The same groups, counts and errors as calling the two
// in that order: `groups` is filled before `fn` sees the first count, and
// nothing reaches `fn` when the group list fails.
Status GroupTreeReads(DB& db, const Context& ctx, const std::string& tenant_id,
                      std::vector<models::DeviceGroup>& groups,
                      const std::function<Status(const DeviceGroupCount&)>& fn);

// Changes the descriptive fields; absent values (and an empty config) keep
// the stored ones, a blank name keeps the stored name. `clear_location`
// empties location, latitude and longitude whatever else is given. Never
// changes the parent.
Status GroupUpdate(DB& db, const Context& ctx, const std::string& tenant_id,
                   const std::string& group_id, const std::optional<std::string>& name,
                   const std::optional<std::string>& description, const RawJson& config,
                   const std::optional<std::string>& location, std::optional<double> latitude,
                   std::optional<double> longitude, bool clear_location);

// Puts the group under `new_parent_id`, or makes it a root when absent.
// ErrInvalidState: the new parent is the group itself or one of its
// descendants; ErrInvalidInput: the new parent is not a group of the tenant.
Status GroupMove(DB& db, const Context& ctx, const std::string& tenant_id,
                 const std::string& group_id, const std::optional<std::string>& new_parent_id);

// Deletes the group; its child groups, its devices and its place in the
// notification channels' group lists go to its parent (to the root, to no
// group and out of the list when it has none). Runs under the tenant's
// group-tree lock.
Status GroupDelete(DB& db, const Context& ctx, const std::string& tenant_id,
                   const std::string& group_id);

// Files the listed devices of the tenant in the group (or in no group when
// absent) and gives how many devices it changed; other tenants' ids and ids
// that name no device are passed over. A text that is not a UUID fails the
// call with a database error and changes nothing. ErrInvalidInput: the
// group is not a group of the tenant.
StatusOr<int64_t> GroupAssignDevices(DB& db, const Context& ctx, const std::string& tenant_id,
                                     const std::optional<std::string>& group_id,
                                     const std::vector<std::string>& device_ids);

}  // namespace bc::db
