// The check of a channel's group scope before it is stored: every id must
// name a device group of the channel's tenant.
//
// Thread-safety: safe for concurrent use (one query on the store's pool).
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/db.h"

namespace bc::notify {

// An empty list is valid without a query. Errors, for the first id in list
// order that fails: "invalid group id: %s" (no UUID), "group_id %s does not
// belong to this tenant"; a failed query: "validate group scope: %w". Ids
// are compared in their canonical form, so any accepted UUID spelling of a
// tenant's group passes.
Status ValidateGroupScope(db::DB& db, const Context& ctx, const std::string& tenant_id,
                          const std::vector<std::string>& group_ids);

}  // namespace bc::notify
