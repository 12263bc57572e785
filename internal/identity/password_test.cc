#include "identity/password.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/strings.h"

namespace bc::identity {
namespace {

TEST(Password, HashesAreBcrypt2aAtCost10AndMatchOnlyTheirPassword) {
  auto h = BcryptHash("correct horse");
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_TRUE(StartsWith(*h, "$2a$10$")) << *h;
  EXPECT_EQ(h->size(), 60u);
  EXPECT_TRUE(BcryptMatches("correct horse", *h));
  EXPECT_FALSE(BcryptMatches("correct horsf", *h));
  EXPECT_NE(*BcryptHash("correct horse"), *h) << "a fresh salt each time";
  for (std::string_view bad : {"", "x", "$2a$10$short", "*0"}) {
    EXPECT_FALSE(BcryptMatches("correct horse", bad)) << bad;
  }
}

TEST(Password, PasswordsBcryptWouldCutAreRefused) {
  struct Case {
    std::string pw;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {std::string(72, 'a'), nullptr},
      {"\xc3\xa9t\xc3\xa9", nullptr},
      {std::string(73, 'a'), "password must be at most 72 bytes"},
      {std::string("ab\0cd", 5), "password must not contain NUL characters"},
  };
  for (const auto& c : cases) {
    auto h = BcryptHash(c.pw);
    if (!c.refusal) {
      ASSERT_TRUE(h) << c.pw;
      EXPECT_TRUE(BcryptMatches(c.pw, *h));
      continue;
    }
    ASSERT_FALSE(h) << c.pw;
    EXPECT_EQ(h.error().Message(), c.refusal);
    EXPECT_TRUE(h.error().Is(ErrPasswordRefused()));
  }
  // A 73-byte password never matches the hash of its first 72 bytes.
  auto h72 = BcryptHash(std::string(72, 'a'));
  ASSERT_TRUE(h72);
  EXPECT_FALSE(BcryptMatches(std::string(73, 'a'), *h72));
}

TEST(Password, HasherRunsOnItsPoolAndComparesAccountsWithoutHashToo) {
  PasswordHasher hasher(2);
  auto ctx = Context::Background();
  auto h = hasher.Hash(ctx, "pw");
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(hasher.Matches(ctx, "pw", *h).value_or(false), true);
  EXPECT_EQ(hasher.Matches(ctx, "other", *h).value_or(true), false);
  EXPECT_EQ(hasher.Matches(ctx, "pw", std::nullopt).value_or(true), false);
  EXPECT_EQ(hasher.completed(), 4u) << "an account without hash costs a bcrypt check as well";

  auto refused = hasher.Hash(ctx, std::string(80, 'x'));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrPasswordRefused()));

  auto [gone, cancel] = WithCancel(ctx);
  cancel();
  auto late = hasher.Matches(gone, "pw", *h);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrCanceled()));
}

TEST(Password, HasherTurnsCallersAwayWhenItsQueueIsFull) {
  PasswordHasher hasher(1, 2);
  auto ctx = Context::Background();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int started = 0;
  auto hold = [&] {
    std::unique_lock lk(mu);
    ++started;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  };
  std::thread running([&] { EXPECT_TRUE(hasher.Run(ctx, hold)); });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return started == 1; });
  }
  // One runs; a second caller waits in the queue until it gives up.
  auto [waiting_ctx, give_up] = WithCancel(ctx);
  std::atomic<bool> queued_ran{false};
  std::thread queued([&] {
    auto st = hasher.Run(waiting_ctx, [&] { queued_ran = true; });
    EXPECT_FALSE(st);
  });
  // The third is turned away while both are pending.
  while (hasher.pending() < 2) std::this_thread::yield();
  Status busy = hasher.Run(ctx, [] {});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), ErrHasherBusy());
  give_up();
  queued.join();
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  running.join();
  EXPECT_TRUE(hasher.Run(ctx, [] {}));
  EXPECT_FALSE(queued_ran) << "a job given up before it started never runs";
}

}  // namespace
}  // namespace bc::identity
