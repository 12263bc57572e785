// The room that the answers of all fan-out reads may take at once.
//
// Each read opens a ReadAccount on the farm's AnswerBudget; its calls
// charge the room their answers' bodies take before it is set aside (the
// buffer's whole capacity, also while a growing body is copied into a
// larger one), and give back the room of an answer they drop; the merge
// charges what it keeps of the answers (farm/merge.h). The read gives back
// the rest when its account closes, once its reply has been written. So
// what all reads hold of their answers never takes more room than the
// budget.
//
// Reads take their places in line as they hand their calls to the workers
// (Start), so the oldest read's calls run before any later read's. The
// oldest read under way, the head of the line, always has `first` bytes of
// room: the reads behind it share what is left beside that, and a charge
// of theirs that would cut into it waits. A charge that does not fit waits
// its turn, in the order in which the reads arrived (within one read, in
// the order of its charges), so that a large charge is not passed for ever
// by later small ones; it is granted once the room it needs is given back
// and no older charge is still waiting. A charge of the head never waits:
// within `first` it always fits, and past that it is granted when the room
// is free, else the read is refused. Waiting cannot go round in a circle:
// the head never waits for room, so it ends and gives its room back; the
// next read in line then finds its `first` bytes free (the reads behind the
// head never hold more than `limit - first`, which is at most `first`).
// So reads whose answers do not fit side by side are served one after the
// other, in the order they came.
//
// A charge still waiting when its read's deadline passes refuses the read,
// and so does one of the head past `first` that does not fit: every other
// charge of that read fails from then on, its calls stop reading, and the
// read is answered 503 ("farm busy"), which gives its room back.
//
// Thread-safety: AnswerBudget and ReadAccount may be used from any thread
// at once; a ReadAccount outlives the calls that charge it. A charge that
// waits blocks its thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace bc::farm {

class ReadAccount;

class AnswerBudget {
 public:
  // `first`: the room always kept for the head of the line; at least half
  // of `limit` and at most all of it.
  AnswerBudget(size_t limit, size_t first);
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  size_t limit() const { return limit_; }
  size_t first() const { return first_; }
  // The room charged now.
  size_t held() const;

  struct Stats {
    size_t held = 0;     // room charged
    size_t reads = 0;    // reads in line
    size_t waiting = 0;  // charges waiting for room
  };
  Stats stats() const;

 private:
  friend class ReadAccount;
  enum class Verdict { kGrant, kWait, kRefuse };
  struct Waiter;

  // All under mu_.
  void JoinLocked(ReadAccount& a);
  Verdict DecideLocked(const ReadAccount& a, size_t n) const;
  bool OlderWaiterLocked(const ReadAccount& a) const;
  // Refuses the read and wakes its waiting charges, refused.
  void RefuseLocked(ReadAccount& a);
  // Grants the waiting charges that fit, oldest first, up to the first that
  // must go on waiting; wakes the waiters when it changed anything.
  void PumpLocked();

  const size_t limit_;
  const size_t first_;

  // Taken around a read's joining the line and handing out its calls, so
  // that the order of the line is the order of the calls on the workers.
  std::mutex start_mu_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t held_ = 0;
  uint64_t next_ticket_ = 1;
  uint64_t next_seq_ = 1;
  std::map<uint64_t, ReadAccount*> line_;  // the reads in line, by ticket
  std::map<std::pair<uint64_t, uint64_t>, Waiter*> waiting_;  // by (ticket, seq)
};

class ReadAccount {
 public:
  using Clock = std::chrono::steady_clock;

  // Without a budget nothing is counted, nothing waits and nothing is
  // refused. A charge waits for room at most until `deadline`.
  explicit ReadAccount(AnswerBudget* budget, Clock::time_point deadline = Clock::time_point::max())
      : budget_(budget), deadline_(deadline) {}
  ~ReadAccount();
  ReadAccount(const ReadAccount&) = delete;
  ReadAccount& operator=(const ReadAccount&) = delete;

  // Takes the read's place in line and runs `hand_out`, which gives the
  // read's calls to the workers, before any later read can take its place.
  // A read that charges without it takes its place at its first charge.
  void Start(const std::function<void()>& hand_out);

  // Charges `n` more bytes of room, waiting for it when it does not fit
  // yet (see above); false, and the read refused from then on, when it
  // cannot have them or the read was refused already.
  bool Charge(size_t n);
  // Charges `n` more bytes only when they fit now and no older charge is
  // waiting; false otherwise, without refusing the read.
  bool TryCharge(size_t n);
  // Gives back room charged earlier.
  void Release(size_t n);
  bool refused() const { return refused_.load(); }

 private:
  friend class AnswerBudget;
  AnswerBudget* const budget_;
  const Clock::time_point deadline_;
  // Under the budget's lock.
  uint64_t ticket_ = 0;  // its place in line; 0 before it has one
  size_t charged_ = 0;
  std::atomic<bool> refused_{false};
};

}  // namespace bc::farm
