// The room that the answers of all fan-out reads may take at once.
//
// Each read opens a ReadAccount on the farm's AnswerBudget; its calls
// charge the room their answers' bodies take as it is set aside (the
// buffer's whole capacity, also while a growing body is copied into a
// larger one), and give back the room of an answer they drop; the merge
// charges what it keeps of the answers (farm/merge.h). The read gives back
// the rest when its account closes, once its reply has been written. A
// charge that the budget cannot hold refuses the whole read: its calls
// stop reading, and the read is answered 503 ("farm busy"), which gives
// its room back at once; the reads already under way go on. So what all
// reads hold of their answers never takes more room than the budget. The
// farm's budget is twice the room of one read's answers at their largest:
// a read alone is refused only when what the merge keeps of its answers
// comes near their own size (records of a few bytes each).
//
// Thread-safety: AnswerBudget and ReadAccount may be used from any thread
// at once; a ReadAccount outlives the calls that charge it.
#pragma once

#include <atomic>
#include <cstddef>

namespace bc::farm {

class AnswerBudget {
 public:
  explicit AnswerBudget(size_t limit) : limit_(limit) {}
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  size_t limit() const { return limit_; }
  // The room charged now.
  size_t held() const { return held_.load(); }

 private:
  friend class ReadAccount;
  bool TryTake(size_t n);
  void Give(size_t n) { held_.fetch_sub(n); }

  const size_t limit_;
  std::atomic<size_t> held_{0};
};

class ReadAccount {
 public:
  // Without a budget nothing is counted and nothing refused.
  explicit ReadAccount(AnswerBudget* budget) : budget_(budget) {}
  ~ReadAccount();
  ReadAccount(const ReadAccount&) = delete;
  ReadAccount& operator=(const ReadAccount&) = delete;

  // Charges `n` more bytes of room; false, and the read refused from then
  // on, when the budget cannot hold them or the read was refused already.
  bool Charge(size_t n);
  // Gives back room charged earlier.
  void Release(size_t n);
  bool refused() const { return refused_.load(); }

 private:
  AnswerBudget* const budget_;
  std::atomic<size_t> charged_{0};
  std::atomic<bool> refused_{false};
};

}  // namespace bc::farm
