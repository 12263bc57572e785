// Store operations on discovery jobs: one row per network scan of a tenant,
// born "running" and changed once, to "complete" with its result list or to
// "error" with its error text. Rows are never deleted here.
//
// Errors carry the operation's name in front ("DiscoveryJobGet: db: record
// not found").
//
// Thread-safety: safe for concurrent use; each call runs one statement on a
// pooled connection.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "db/db.h"

namespace bc::db {

inline constexpr const char* kJobRunning = "running";
inline constexpr const char* kJobComplete = "complete";
inline constexpr const char* kJobError = "error";

struct DiscoveryJob {
  std::string id;
  std::string status;
  std::optional<std::string> cidr;
  RawJson results;  // empty while the column is NULL
  std::optional<std::string> error_msg;
  Time created_at;
  Time updated_at;
};

// Inserts a "running" job of the tenant for `cidr` and gives its id.
StatusOr<std::string> DiscoveryJobCreate(DB& db, const Context& ctx, const std::string& tenant_id,
                                         const std::string& cidr);

// Ends a job: sets its status, its results (empty: left NULL) and its error
// text (absent: left NULL), and `updated_at` to now. ErrNotFound: no job has
// this id.
Status DiscoveryJobFinish(DB& db, const Context& ctx, const std::string& job_id,
                          const std::string& status, const RawJson& results,
                          const std::optional<std::string>& error_msg);

// The tenant's job with this id. ErrNotFound: none (an id that is not a UUID
// names none).
StatusOr<DiscoveryJob> DiscoveryJobGet(DB& db, const Context& ctx, const std::string& tenant_id,
                                       const std::string& job_id);

}  // namespace bc::db
