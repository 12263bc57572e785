#include "notify/notification_log.h"

#include <future>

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

NotificationLogPruner::NotificationLogPruner(Loop& loop, const NotificationLogWriter& log,
                                             Executor run_blocking)
    : loop_(loop), log_(log), run_(std::move(run_blocking)) {}

NotificationLogPruner::~NotificationLogPruner() { Stop(); }

void NotificationLogPruner::Start(const Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (running_) return;
    running_ = true;
    ctx_ = ctx;
  }
  loop_.Post([this] {
    if (!timer_) timer_ = loop_.NewTimer();
    Tick();
  });
}

void NotificationLogPruner::Tick() {
  Context ctx = Context::Background();
  {
    std::lock_guard lk(mu_);
    if (!running_) return;
    ++in_flight_;
    ctx = ctx_;
  }
  run_([this, ctx] {
    (void)log_.Prune(ctx);
    std::lock_guard lk(mu_);
    --in_flight_;
    cv_.notify_all();
  });
  timer_->Arm(loop_.Now() + kEvery, [this] { Tick(); });
}

void NotificationLogPruner::Stop() {
  {
    std::lock_guard lk(mu_);
    if (!running_ && in_flight_ == 0) return;
    running_ = false;
  }
  std::promise<void> disarmed;
  loop_.Post([this, &disarmed] {
    timer_.reset();  // timers live and die on the loop thread
    disarmed.set_value();
  });
  disarmed.get_future().wait();
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return in_flight_ == 0; });
}

}  // namespace bc::notify
