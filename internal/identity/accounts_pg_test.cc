#include "identity/accounts.h"

#include "base/strings.h"
#include "crypto/digest.h"
#include "db/store_fixture.h"
#include "identity/validate.h"

namespace bc::identity {
namespace {

class AccountsTest : public db::StoreTest {
 protected:
  std::string User(const std::string& name, const std::string& password) {
    auto id = db::UserCreate(*db_, ctx_, tenant_a_, name, "", password, std::nullopt);
    EXPECT_TRUE(id) << id.error().Message();
    return id ? *id : std::string();
  }
  PasswordHasher hasher_{2};
  std::unique_ptr<Accounts> accounts_;
  void SetUp() override {
    db::StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    accounts_ = std::make_unique<Accounts>(*db_, hasher_);
  }
};

TEST_F(AccountsTest, SignInChecksDatabaseHashesAndCostsTheSameForEveryRefusal) {
  const std::string alice = User("alice", "pw-alice");
  const std::string gone = User("gone", "pw-gone");
  const std::string sso = User("sso", "unused");
  ASSERT_TRUE(db::UserUpdate(*db_, ctx_, tenant_a_, gone, std::nullopt, std::nullopt, false));
  Sql("UPDATE users SET password_hash = NULL WHERE id = $1", sso);

  struct Case {
    const char* user;
    const char* password;
    bool ok;
  } cases[] = {
      {"alice", "pw-alice", true}, {"alice", "wrong", false}, {"nobody", "pw", false},
      {"gone", "pw-gone", false},  {"sso", "", false},        {"sso", "unused", false},
  };
  for (const auto& c : cases) {
    const uint64_t before = hasher_.completed();
    auto got = accounts_->Authenticate(ctx_, tenant_a_, c.user, c.password);
    EXPECT_EQ(hasher_.completed(), before + 1) << c.user << ": one bcrypt check, found or not";
    if (c.ok) {
      EXPECT_EQ(got.value_or("?"), alice);
    } else {
      ASSERT_FALSE(got) << c.user;
      EXPECT_EQ(got.error(), ErrInvalidCredentials()) << c.user;
    }
  }
  EXPECT_NE(Text("SELECT last_login::text FROM users WHERE id = $1", alice), "");
  EXPECT_EQ(Text("SELECT last_login::text FROM users WHERE id = $1", gone), "");

  auto too_long = accounts_->Authenticate(ctx_, tenant_a_, "alice", std::string(73, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().Is(ErrPasswordRefused()));
}

TEST_F(AccountsTest, BadAccountInputWritesNothing) {
  struct Case {
    std::string username, email, password;
    const Error& kind;
  } cases[] = {
      {"bob", "bob@example.com\r\nBcc: x@example.com", "pw", ErrInvalidAccountInput()},
      {std::string(300, 'b'), "bob@example.com", "pw", ErrInvalidAccountInput()},
      {"bob", "bob@example.com", std::string(73, 'p'), ErrPasswordRefused()},
  };
  for (const auto& c : cases) {
    auto reg = accounts_->Register(ctx_, {tenant_a_, c.username, c.email, c.password, {}, true});
    ASSERT_FALSE(reg);
    EXPECT_TRUE(reg.error().Is(c.kind)) << reg.error().Message();
    auto made = accounts_->CreateUser(ctx_, tenant_a_, c.username, c.email, c.password, "viewer");
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().Is(c.kind)) << made.error().Message();
  }
  auto role = accounts_->CreateUser(ctx_, tenant_a_, "bob", "bob@example.com", "pw", "Admin");
  ASSERT_FALSE(role);
  EXPECT_EQ(role.error().Message(), kInvalidRoleMessage);
  EXPECT_EQ(Count("SELECT count(*) FROM users"), 0);
}

TEST_F(AccountsTest, InvitationsAndResetsGoThroughTheirDigests) {
  const std::string admin = User("admin", "old-password");
  auto inv = accounts_->Invite(ctx_, tenant_a_, admin);
  ASSERT_TRUE(inv) << inv.error().Message();
  EXPECT_EQ(inv->token.size(), 48u);
  EXPECT_EQ(Count("SELECT count(*) FROM invite_tokens WHERE token = $1 AND tenant_id = $2 "
                  "AND created_by = $3 AND expires_at = $4",
                  crypto::Sha256Hex(inv->token), tenant_a_, admin, inv->expires_at),
            1);
  const auto days = (inv->expires_at.unix_sec - Time::Now().unix_sec) / 86400.0;
  EXPECT_NEAR(days, 7.0, 0.01);

  // A reset hashed by the program is checked by the database as well, and a
  // refused password leaves the token usable.
  ASSERT_TRUE(db::PasswordResetCreate(*db_, ctx_, "reset", admin, tenant_a_,
                                      Time::FromSys(std::chrono::system_clock::now() +
                                                    std::chrono::hours(1))));
  auto refused = accounts_->ResetPassword(ctx_, "reset", std::string(73, 'n'));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrPasswordRefused()));
  auto done = accounts_->ResetPassword(ctx_, "reset", "new-password");
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->user_id, admin);
  EXPECT_EQ(db::UserAuthenticate(*db_, ctx_, tenant_a_, "admin", "new-password").value_or("?"),
            admin);
  EXPECT_EQ(accounts_->Authenticate(ctx_, tenant_a_, "admin", "new-password").value_or("?"), admin);
}

}  // namespace
}  // namespace bc::identity
