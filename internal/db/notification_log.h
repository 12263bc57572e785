// Store operations on the notification log: one row per delivery attempt
// that a writer records (a channel send, a browser push send, a channel held
// back by its gates), listed per tenant and pruned by age.
//
// Thread-safety: safe for concurrent use; each operation runs on its own
// pooled connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "db/db.h"
#include "db/records.h"

namespace bc::db {

// One row to write. Empty texts are stored as no value (NULL); the send time
// is the database's current time.
struct NotificationLogEntry {
  std::string tenant_id;
  std::string alert_id;
  std::string channel_type;  // a channel type, or "webpush"
  std::string destination;
  std::string status;  // "delivered", "failed" or "suppressed"
  std::string error_message;
};

// Errors: "NotificationLogInsert: %w".
Status NotificationLogInsert(DB& db, const Context& ctx, const NotificationLogEntry& e);

// Deletes the rows sent more than `max_age` before the database's current
// time and gives their number. Errors: "NotificationLogPrune: %w".
StatusOr<int64_t> NotificationLogPrune(DB& db, const Context& ctx, std::chrono::seconds max_age);

// Filters of a log listing; absent ones do not filter.
struct NotificationLogQuery {
  int limit = 200;
  std::optional<std::string> channel;
  std::optional<std::string> status;
  std::optional<Time> since;  // sent at or after
};

// The tenant's rows, newest first, at most `q.limit`. Rows without a tenant
// are never listed. Errors: "NotificationLogList: %w".
StatusOr<std::vector<NotificationLogRow>> NotificationLogList(DB& db, const Context& ctx,
                                                              const std::string& tenant_id,
                                                              const NotificationLogQuery& q);

}  // namespace bc::db
