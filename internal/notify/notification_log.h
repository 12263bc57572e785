// The notification log writer: one row per channel send, push send and
// gated channel, and the daily pruning of rows older than 90 days.
//
// Rows are written under a fresh context with a short limit of their own,
// whatever the caller's context: a delivery that ran into its deadline, a
// test request that has ended and a shutdown in progress all still leave
// their row. A failed write is only logged; the caller is not told.
//
// The alert engine runs Prune at its start and then daily
// (alerting/delivery.h).
//
// Thread-safety: the writer is immutable and may be used by any number of
// tasks at once.
#pragma once

#include <chrono>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "db/db.h"
#include "db/notification_log.h"

namespace bc::notify {

inline constexpr std::string_view kDelivered = "delivered";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kSuppressed = "suppressed";

// Rows older than this are pruned.
inline constexpr std::chrono::seconds kNotificationLogMaxAge{90 * 24 * 3600};

class NotificationLogWriter {
 public:
  // `db` may be null: nothing is written or pruned.
  explicit NotificationLogWriter(db::DB* db,
                                 std::chrono::milliseconds write_limit = std::chrono::seconds(5));

  // Writes one row; a failure is logged as "[alert-engine] notification_log
  // insert: %v".
  void Write(const db::NotificationLogEntry& e) const;

  // Deletes the rows older than kNotificationLogMaxAge and gives their
  // number; logs "[alert-engine] pruned %d notification_log row(s) older
  // than 2160h0m0s" when there were any, "[alert-engine] notification_log
  // prune: %v" on failure.
  StatusOr<int64_t> Prune(const Context& ctx) const;

 private:
  db::DB* db_;
  std::chrono::milliseconds write_limit_;
};

}  // namespace bc::notify
