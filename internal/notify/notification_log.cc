#include "notify/notification_log.h"

#include "base/log.h"
#include "base/timefmt.h"

namespace bc::notify {

NotificationLogWriter::NotificationLogWriter(db::DB* db, std::chrono::milliseconds write_limit)
    : db_(db), write_limit_(write_limit) {}

void NotificationLogWriter::Write(const db::NotificationLogEntry& e) const {
  if (!db_) return;
  auto [ctx, cancel] = WithTimeout(Context::Background(), write_limit_);
  auto st = db::NotificationLogInsert(*db_, ctx, e);
  cancel();
  if (!st) Logf("[alert-engine] notification_log insert: {}", st.error().Message());
}

StatusOr<int64_t> NotificationLogWriter::Prune(const Context& ctx) const {
  if (!db_) return int64_t{0};
  auto n = db::NotificationLogPrune(*db_, ctx, kNotificationLogMaxAge);
  if (!n) {
    Logf("[alert-engine] notification_log prune: {}", n.error().Message());
    return n;
  }
  if (*n > 0) {
    Logf("[alert-engine] pruned {} notification_log row(s) older than {}", *n,
         FormatDuration(kNotificationLogMaxAge));
  }
  return n;
}

}  // namespace bc::notify
