// The notification log writer: one row per channel send, push send and
// gated channel, and the daily pruning of rows older than 90 days.
//
// Rows are written under a fresh context with a short limit of their own,
// whatever the caller's context: a delivery that ran into its deadline, a
// test request that has ended and a shutdown in progress all still leave
// their row. A failed write is only logged; the caller is not told.
//
// Thread-safety: the writer is immutable and may be used by any number of
// tasks at once. The pruner's Start and Stop may be called from any thread
// but the loop's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/loop.h"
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

// Prunes at start and then every 24 hours on a loop's timer; the prune
// itself, a blocking statement, runs on `run_blocking`.
class NotificationLogPruner {
 public:
  using Executor = std::function<void(std::function<void()>)>;
  NotificationLogPruner(Loop& loop, const NotificationLogWriter& log, Executor run_blocking);
  ~NotificationLogPruner();  // Stop
  NotificationLogPruner(const NotificationLogPruner&) = delete;
  NotificationLogPruner& operator=(const NotificationLogPruner&) = delete;

  // Prunes now and arms the daily timer; prunes run with `ctx`. A second
  // Start while running does nothing.
  void Start(const Context& ctx);
  // Disarms the timer and waits for a prune in progress.
  void Stop();

  static constexpr std::chrono::hours kEvery{24};

 private:
  void Tick();  // loop thread

  Loop& loop_;
  const NotificationLogWriter& log_;
  Executor run_;
  std::unique_ptr<LoopTimer> timer_;  // loop thread only
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  int in_flight_ = 0;
  Context ctx_ = Context::Background();
};

}  // namespace bc::notify
