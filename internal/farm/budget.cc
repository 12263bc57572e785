#include "farm/budget.h"

#include <algorithm>

namespace bc::farm {

// A charge waiting for room, on the stack of its thread.
struct AnswerBudget::Waiter {
  ReadAccount* account;
  size_t n;
  enum State { kWaiting, kGranted, kRefused } state = kWaiting;
};

AnswerBudget::AnswerBudget(size_t limit, size_t first)
    : limit_(limit), first_(std::clamp(first, limit - limit / 2, limit)) {}

size_t AnswerBudget::held() const {
  std::lock_guard lk(mu_);
  return held_;
}

AnswerBudget::Stats AnswerBudget::stats() const {
  std::lock_guard lk(mu_);
  return Stats{held_, line_.size(), waiting_.size()};
}

void AnswerBudget::JoinLocked(ReadAccount& a) {
  if (a.ticket_ != 0) return;
  a.ticket_ = next_ticket_++;
  line_.emplace(a.ticket_, &a);
}

AnswerBudget::Verdict AnswerBudget::DecideLocked(const ReadAccount& a, size_t n) const {
  const bool fits = n <= limit_ - held_;
  const ReadAccount& head = *line_.begin()->second;
  if (&head == &a) return fits ? Verdict::kGrant : Verdict::kRefuse;
  // The head's room that it has not taken yet stays free.
  const size_t kept = first_ > head.charged_ ? first_ - head.charged_ : 0;
  return fits && n + kept <= limit_ - held_ ? Verdict::kGrant : Verdict::kWait;
}

bool AnswerBudget::OlderWaiterLocked(const ReadAccount& a) const {
  return !waiting_.empty() && waiting_.begin()->first.first <= a.ticket_;
}

void AnswerBudget::RefuseLocked(ReadAccount& a) {
  a.refused_ = true;
  bool woke = false;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (it->second->account != &a) {
      ++it;
      continue;
    }
    it->second->state = Waiter::kRefused;
    it = waiting_.erase(it);
    woke = true;
  }
  if (woke) cv_.notify_all();
}

void AnswerBudget::PumpLocked() {
  bool changed = false;
  while (!waiting_.empty()) {
    Waiter& w = *waiting_.begin()->second;
    Verdict v = w.account->refused_ ? Verdict::kRefuse : DecideLocked(*w.account, w.n);
    if (v == Verdict::kWait) break;
    waiting_.erase(waiting_.begin());
    changed = true;
    if (v == Verdict::kGrant) {
      held_ += w.n;
      w.account->charged_ += w.n;
      w.state = Waiter::kGranted;
    } else {
      w.state = Waiter::kRefused;
      RefuseLocked(*w.account);
    }
  }
  if (changed) cv_.notify_all();
}

ReadAccount::~ReadAccount() {
  if (budget_ == nullptr) return;
  AnswerBudget& b = *budget_;
  std::lock_guard lk(b.mu_);
  b.held_ -= charged_;
  charged_ = 0;
  if (ticket_ != 0) b.line_.erase(ticket_);
  // The head may have changed, or room come free.
  b.PumpLocked();
}

void ReadAccount::Start(const std::function<void()>& hand_out) {
  if (budget_ == nullptr) return hand_out();
  std::lock_guard order(budget_->start_mu_);
  {
    std::lock_guard lk(budget_->mu_);
    budget_->JoinLocked(*this);
  }
  hand_out();
}

bool ReadAccount::Charge(size_t n) {
  if (refused_.load()) return false;
  if (budget_ == nullptr || n == 0) return true;
  AnswerBudget& b = *budget_;
  std::unique_lock lk(b.mu_);
  b.JoinLocked(*this);
  if (refused_.load()) return false;
  if (!b.OlderWaiterLocked(*this)) {
    switch (b.DecideLocked(*this, n)) {
      case AnswerBudget::Verdict::kGrant:
        b.held_ += n;
        charged_ += n;
        return true;
      case AnswerBudget::Verdict::kRefuse:
        b.RefuseLocked(*this);
        b.PumpLocked();
        return false;
      case AnswerBudget::Verdict::kWait:
        break;
    }
  }
  AnswerBudget::Waiter w{this, n};
  auto key = std::make_pair(ticket_, b.next_seq_++);
  b.waiting_.emplace(key, &w);
  auto answered = [&] { return w.state != AnswerBudget::Waiter::kWaiting; };
  if (deadline_ == Clock::time_point::max()) {
    b.cv_.wait(lk, answered);
  } else if (!b.cv_.wait_until(lk, deadline_, answered)) {
    // Still waiting at the deadline: the read is refused, and the charges
    // behind this one may go on.
    b.waiting_.erase(key);
    w.state = AnswerBudget::Waiter::kRefused;
    b.RefuseLocked(*this);
    b.PumpLocked();
  }
  return w.state == AnswerBudget::Waiter::kGranted;
}

bool ReadAccount::TryCharge(size_t n) {
  if (refused_.load()) return false;
  if (budget_ == nullptr || n == 0) return true;
  AnswerBudget& b = *budget_;
  std::lock_guard lk(b.mu_);
  b.JoinLocked(*this);
  if (b.OlderWaiterLocked(*this) || b.DecideLocked(*this, n) != AnswerBudget::Verdict::kGrant) return false;
  b.held_ += n;
  charged_ += n;
  return true;
}

void ReadAccount::Release(size_t n) {
  if (budget_ == nullptr || n == 0) return;
  AnswerBudget& b = *budget_;
  std::lock_guard lk(b.mu_);
  charged_ -= n;
  b.held_ -= n;
  b.PumpLocked();
}

}  // namespace bc::farm
