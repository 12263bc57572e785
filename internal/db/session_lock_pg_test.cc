// The session advisory lock across two pools on one database: one holder at
// a time, and a session that may still hold the lock never goes back to
// its pool, where the next borrower would carry the lock on unknowingly.
#include "db/session_lock.h"

#include <thread>

#include <gtest/gtest.h>

#include "db/db.h"
#include "db/testing/testdb.h"

namespace bc::db {
namespace {

using namespace std::chrono_literals;
using testing::TestDatabase;

constexpr int64_t kKey = 77001;

class SessionLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BC_REQUIRE_DB(tdb_);
    // A pool of one connection: what goes back is what the next lease gets.
    auto one = DB::New(ctx_, tdb_.url() + (tdb_.url().find('?') == std::string::npos ? "?" : "&") +
                                 "pool_max_conns=1");
    ASSERT_TRUE(one) << one.error().Message();
    mine_ = std::move(*one);
    theirs_ = tdb_.Open();
  }
  StatusOr<std::optional<SessionLock>> Try(DB& db) {
    auto conn = db.pool().Acquire(ctx_);
    if (!conn) return Fail(conn.error());
    return SessionLock::Try(std::move(*conn), ctx_, kKey);
  }
  // Whether the other pool gets the lock within 10 s (a closed session's
  // lock goes when its backend has exited).
  bool TheyGetIt() {
    for (int i = 0; i < 1000; ++i) {
      auto lock = Try(*theirs_);
      if (lock && *lock) return (*lock)->Release().has_value();
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  Context ctx_ = Context::Background();
  TestDatabase tdb_;
  std::unique_ptr<DB> mine_, theirs_;
};

TEST_F(SessionLockTest, OneHolderAtATime) {
  auto held = Try(*mine_);
  ASSERT_TRUE(held && *held);
  auto refused = Try(*theirs_);
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_FALSE(*refused);
  EXPECT_TRUE((*held)->Release());
  EXPECT_TRUE(TheyGetIt());
  auto again = Try(*mine_);
  ASSERT_TRUE(again && *again) << "the released session went back to the pool and locks again";
  EXPECT_TRUE((*again)->Release());
}

TEST_F(SessionLockTest, ASessionThatMayStillHoldTheLockIsClosed) {
  struct Case {
    const char* name;
    std::function<void(SessionLock&)> end;
  } cases[] = {
      // The unlock's own deadline has passed before it is sent: the session
      // still holds the lock, and is fine otherwise.
      {"unlock failed", [](SessionLock& l) { EXPECT_FALSE(l.Release(0ms)); }},
      {"dropped without release", [](SessionLock& l) { SessionLock gone = std::move(l); }},
  };
  for (const auto& c : cases) {
    auto held = Try(*mine_);
    ASSERT_TRUE(held && *held) << c.name;
    c.end(**held);
    EXPECT_TRUE(TheyGetIt()) << c.name << ": the lock leaked with the pooled session";
    auto next = mine_->pool().Query(ctx_, "SELECT 1");
    EXPECT_TRUE(next) << c.name << ": the pool makes a new session";
  }
}

}  // namespace
}  // namespace bc::db
