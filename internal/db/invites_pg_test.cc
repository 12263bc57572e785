#include "db/invites.h"

#include <atomic>
#include <thread>

#include "crypto/digest.h"
#include "db/store_fixture.h"
#include "db/users.h"

namespace bc::db {
namespace {

class InvitesTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped()) return;
    auto id = UserCreate(*db_, ctx_, tenant_a_, "admin", "", "pw", "admin");
    ASSERT_TRUE(id) << id.error().Message();
    admin_ = *id;
  }
  static Time In(int seconds) {
    return Time::FromSys(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
  }
  // Runs `use` on two threads released together; gives how many succeeded.
  template <typename F>
  int RaceTwice(F use) {
    std::atomic<int> ready{0}, ok{0};
    auto run = [&] {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      if (use()) ++ok;
    };
    std::thread a(run), b(run);
    a.join();
    b.join();
    return ok.load();
  }
  std::string admin_;
};

TEST_F(InvitesTest, InvitationIsKeptAsDigestAndGoodOnceInItsTenant) {
  ASSERT_TRUE(InviteCreate(*db_, ctx_, "raw-token", admin_, tenant_a_, std::nullopt));
  EXPECT_EQ(Text("SELECT token FROM invite_tokens"), crypto::Sha256Hex("raw-token"))
      << "only the digest is stored";

  auto wrong_tenant = InviteConsume(*db_, ctx_, "raw-token", tenant_b_);
  ASSERT_FALSE(wrong_tenant);
  EXPECT_EQ(wrong_tenant.error(), ErrNotFound());
  EXPECT_EQ(Count("SELECT count(*) FROM invite_tokens"), 1) << "left in place";

  EXPECT_EQ(RaceTwice([&] { return InviteConsume(*db_, ctx_, "raw-token", tenant_a_).has_value(); }),
            1);

  ASSERT_TRUE(InviteCreate(*db_, ctx_, "old", admin_, tenant_a_, In(-1)));
  auto expired = InviteConsume(*db_, ctx_, "old", tenant_a_);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), ErrNotFound());
}

TEST_F(InvitesTest, ResetTokenIsUsedOnceAndSetsTheGivenHash) {
  const std::string hash = "$2a$10$abcdefghijklmnopqrstuuJ0m4Jq3Wb9oJ5V6S1vJvM1y7yF3m0jS";
  ASSERT_TRUE(PasswordResetCreate(*db_, ctx_, "reset-1", admin_, tenant_a_, In(3600)));
  ASSERT_TRUE(PasswordResetCreate(*db_, ctx_, "reset-old", admin_, tenant_a_, In(-1)));
  EXPECT_EQ(Count("SELECT count(*) FROM password_reset_tokens WHERE token = $1",
                  crypto::Sha256Hex("reset-1")),
            1);

  EXPECT_EQ(RaceTwice([&] {
              auto r = PasswordResetConsume(*db_, ctx_, "reset-1", hash);
              if (r) {
                EXPECT_EQ(r->user_id, admin_);
                EXPECT_EQ(r->tenant_id, tenant_a_);
              } else {
                EXPECT_EQ(r.error(), ErrNotAuthorized());
              }
              return r.has_value();
            }),
            1);
  EXPECT_EQ(Text("SELECT password_hash FROM users WHERE id = $1", admin_), hash);

  struct Case {
    const char* token;
    const Error& want;
  } cases[] = {{"reset-1", ErrNotAuthorized()}, {"reset-old", ErrNotAuthorized()},
               {"unknown", ErrNotFound()}};
  for (const auto& c : cases) {
    auto r = PasswordResetConsume(*db_, ctx_, c.token, hash);
    ASSERT_FALSE(r) << c.token;
    EXPECT_EQ(r.error(), c.want) << c.token;
  }
}

}  // namespace
}  // namespace bc::db
