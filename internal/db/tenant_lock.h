// Short transactions that hold a tenant-wide advisory lock: the way store
// operations whose checks must see every change committed before them (tree
// edits, dependency links) run one at a time within a tenant.
//
// Thread-safety: safe for concurrent use; each call leases its own
// connection and holds it until the transaction ends.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/db.h"
#include "db/pg.h"

namespace bc::db {

// Runs `body` on one pooled connection inside a transaction that first takes
// pg_advisory_xact_lock(hashtext(lock), hashtext(tenant id as text)), the
// same two keys that the group-move procedure takes. Commits when `body`
// succeeds and rolls back otherwise; the lock ends with the transaction.
// Statements that `body` runs after the lock see everything committed
// before it was granted (READ COMMITTED). Failures of the transaction
// itself are wrapped with `op`; `body`'s own error is returned unchanged.
Status WithTenantLock(DB& db, const Context& ctx, std::string_view op, std::string_view lock,
                      const std::string& tenant_id, const std::function<Status(Conn&)>& body);

// Calls a procedure on a leased connection (inside its transaction); read
// it like DB::CallOne.
OneRow CallOneOn(Conn& conn, const Context& ctx, std::string_view procedure,
                 const std::vector<Param>& args);

}  // namespace bc::db
