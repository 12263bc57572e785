#include "farm/budget.h"

namespace bc::farm {

bool AnswerBudget::TryTake(size_t n) {
  size_t held = held_.load();
  do {
    if (n > limit_ - held) return false;
  } while (!held_.compare_exchange_weak(held, held + n));
  return true;
}

ReadAccount::~ReadAccount() {
  if (budget_ != nullptr) budget_->Give(charged_.load());
}

bool ReadAccount::Charge(size_t n) {
  if (refused_.load()) return false;
  if (budget_ == nullptr || n == 0) return true;
  if (!budget_->TryTake(n)) {
    refused_ = true;
    return false;
  }
  charged_.fetch_add(n);
  return true;
}

void ReadAccount::Release(size_t n) {
  if (budget_ == nullptr || n == 0) return;
  charged_.fetch_sub(n);
  budget_->Give(n);
}

}  // namespace bc::farm
