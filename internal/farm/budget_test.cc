// The answer budget: the head of the line always has its room, the reads
// behind it share the rest and wait their turn in the order they came, a
// wait ends at the read's deadline, and reads that charge side by side all
// end without being refused.
#include "farm/budget.h"

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace bc::farm {
namespace {

using namespace std::chrono_literals;

// Waits for `done` to hold; the charges run on other threads.
bool Eventually(const std::function<bool()>& done) {
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

TEST(FarmBudget, TheHeadKeepsItsRoomAndTheOthersShareTheRest) {
  AnswerBudget budget(100, 75);
  ReadAccount head(&budget);
  ReadAccount next(&budget);
  head.Start([] {});
  next.Start([] {});

  ASSERT_TRUE(head.Charge(10));
  // 65 of the head's 75 are still kept for it: 25 are left to share.
  EXPECT_TRUE(next.Charge(25));
  EXPECT_FALSE(next.TryCharge(1));
  EXPECT_FALSE(next.refused());
  // The head takes its own room whatever the others hold...
  EXPECT_TRUE(head.Charge(65));
  EXPECT_EQ(budget.held(), 100u);
  // ...and past it only what is free: none is, and the read is refused.
  EXPECT_FALSE(head.Charge(1));
  EXPECT_TRUE(head.refused());
  EXPECT_FALSE(head.Charge(0));
  EXPECT_FALSE(next.refused());

  // What is given back is free again, and a closed account gives back all.
  next.Release(25);
  EXPECT_EQ(budget.held(), 75u);
  { ReadAccount gone(&budget); }
  EXPECT_EQ(budget.stats().reads, 2u);

  // Without a budget nothing is counted or refused.
  ReadAccount free_read(nullptr);
  EXPECT_TRUE(free_read.Charge(size_t{1} << 40));
}

// A charge that does not fit waits; once the head is gone the next read in
// line is the head and has its room, more than the others' share.
TEST(FarmBudget, TheNextReadInLineGetsItsRoomWhenTheHeadEnds) {
  AnswerBudget budget(100, 75);
  auto head = std::make_unique<ReadAccount>(&budget);
  ReadAccount next(&budget);
  head->Start([] {});
  next.Start([] {});
  ASSERT_TRUE(head->Charge(75));
  ASSERT_TRUE(next.Charge(25));
  auto more = std::async(std::launch::async, [&] { return next.Charge(40); });
  ASSERT_TRUE(Eventually([&] { return budget.stats().waiting == 1; }));
  head.reset();
  EXPECT_TRUE(more.get());
  EXPECT_EQ(budget.held(), 65u);
  EXPECT_EQ(budget.stats().reads, 1u);
}

// Waiting charges are granted in the order the reads came: a large charge
// of an older read is not passed by a small one of a later read that would
// fit, and within one read in the order of its charges.
TEST(FarmBudget, WaitingChargesGoInTheOrderTheReadsCame) {
  AnswerBudget budget(100, 50);
  ReadAccount head(&budget), holder(&budget), big(&budget), small(&budget);
  for (ReadAccount* a : {&head, &holder, &big, &small}) a->Start([] {});
  ASSERT_TRUE(head.Charge(50));
  ASSERT_TRUE(holder.Charge(40));  // 10 left

  auto charge = [&](ReadAccount& a, size_t n) {
    return std::async(std::launch::async, [&a, n] { return a.Charge(n); });
  };
  auto big_first = charge(big, 30);
  ASSERT_TRUE(Eventually([&] { return budget.stats().waiting == 1; }));
  auto big_second = charge(big, 5);
  ASSERT_TRUE(Eventually([&] { return budget.stats().waiting == 2; }));
  auto small_one = charge(small, 5);  // would fit, but older charges wait
  ASSERT_TRUE(Eventually([&] { return budget.stats().waiting == 3; }));
  EXPECT_FALSE(small.TryCharge(1));

  holder.Release(25);  // 35 free: 30 and 5 for the older read
  EXPECT_TRUE(big_first.get());
  EXPECT_TRUE(big_second.get());
  EXPECT_EQ(budget.stats().waiting, 1u);
  EXPECT_EQ(budget.held(), 100u);
  holder.Release(15);
  EXPECT_TRUE(small_one.get());
  EXPECT_EQ(budget.held(), 90u);
}

// A charge still waiting at its read's deadline refuses the read, with its
// other waiting charges; the charges of later reads behind it go on
// waiting for room and get it once it is given back.
TEST(FarmBudget, AWaitEndsAtTheReadsDeadline) {
  AnswerBudget budget(100, 50);
  ReadAccount head(&budget);
  ReadAccount late(&budget, ReadAccount::Clock::now() + 200ms);
  ReadAccount patient(&budget);
  for (ReadAccount* a : {&head, &late, &patient}) a->Start([] {});
  ASSERT_TRUE(head.Charge(100));

  auto late_one = std::async(std::launch::async, [&] { return late.Charge(10); });
  auto late_two = std::async(std::launch::async, [&] { return late.Charge(10); });
  ASSERT_TRUE(Eventually([&] { return budget.stats().waiting == 2; }));
  auto patient_one = std::async(std::launch::async, [&] { return patient.Charge(20); });
  EXPECT_FALSE(late_one.get());
  EXPECT_FALSE(late_two.get());
  EXPECT_TRUE(late.refused());
  EXPECT_FALSE(late.Charge(1));
  ASSERT_TRUE(Eventually([&] { return budget.stats().waiting == 1; }));

  head.Release(60);
  EXPECT_TRUE(patient_one.get());
  EXPECT_FALSE(patient.refused());
  EXPECT_EQ(budget.held(), 60u);
}

// Reads whose room does not fit side by side, each charging from several
// threads at once (its calls) and then from its own (its merge), all end
// with every charge granted: no read waits for ever on another.
TEST(FarmBudget, ReadsChargingSideBySideAllEnd) {
  constexpr size_t kLimit = 1000;
  AnswerBudget budget(kLimit, 750);
  std::atomic<int> refused{0};
  std::vector<std::thread> reads;
  for (int r = 0; r < 12; ++r) {
    reads.emplace_back([&, r] {
      std::mt19937 rng(r);
      for (int round = 0; round < 20; ++round) {
        ReadAccount account(&budget, ReadAccount::Clock::now() + 60s);
        std::vector<std::thread> calls;
        std::vector<size_t> seeds = {rng(), rng()};
        account.Start([&] {
          for (size_t seed : seeds) {
            calls.emplace_back([&account, &refused, seed] {
              // An answer grown piece by piece into larger room, the old
              // room given back once the new is charged: at most 300 held.
              std::mt19937 call_rng(static_cast<unsigned>(seed));
              size_t held = 0;
              for (size_t room = 10; room <= 160; room *= 2) {
                if (!account.Charge(room)) {
                  ++refused;
                  return;
                }
                account.Release(held);
                held = room;
                if (call_rng() % 4 == 0) std::this_thread::yield();
              }
            });
          }
        });
        for (auto& c : calls) c.join();
        if (!account.Charge(50)) ++refused;  // the merge's own
      }
    });
  }
  for (auto& r : reads) r.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(budget.stats().reads, 0u);
}

}  // namespace
}  // namespace bc::farm
