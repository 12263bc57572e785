#include "identity/sso_users.h"

#include <thread>
#include <vector>

#include "db/store_fixture.h"
#include "db/users.h"
#include "identity/accounts.h"
#include "identity/validate.h"

namespace bc::identity {
namespace {

class SSOUsersTest : public db::StoreTest {
 protected:
  StatusOr<SSOUser> Provision(const std::string& tenant, std::string_view source,
                              const std::string& subject, const std::string& email = "",
                              const std::string& role = "viewer") {
    return ProvisionSSOUser(*db_, ctx_, tenant, source, subject, email, "Display " + subject, role);
  }
};

TEST_F(SSOUsersTest, FirstSignInMakesTheRowLaterOnesFindAndRefreshIt) {
  auto first = Provision(tenant_a_, kSSOSourceOIDC, "sub-1", "a@example.com", "viewer");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->username, "oidc:sub-1");

  auto again = Provision(tenant_a_, kSSOSourceOIDC, "sub-1", "new@example.com", "admin");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->id, first->id);

  // The row is an ordinary user of the tenant: the user store reads it with
  // the role and e-mail of the latest sign-in.
  auto u = db::UserGetByID(*db_, ctx_, tenant_a_, first->id);
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->username, "oidc:sub-1");
  EXPECT_EQ(u->email, "new@example.com");
  EXPECT_EQ(u->role, "admin");
  EXPECT_EQ(Text("SELECT auth_source || '|' || sso_subject || '|' || display_name FROM users "
                 "WHERE id = $1",
                 first->id),
            "oidc|sub-1|Display sub-1");
  EXPECT_NE(Text("SELECT last_login::text FROM users WHERE id = $1", first->id), "");

  // The same subject from another source, or in another tenant, is another
  // identity.
  auto ldap = Provision(tenant_a_, kSSOSourceLDAP, "sub-1");
  auto other_tenant = Provision(tenant_b_, kSSOSourceOIDC, "sub-1");
  ASSERT_TRUE(ldap && other_tenant);
  EXPECT_NE(ldap->id, first->id);
  EXPECT_NE(other_tenant->id, first->id);
  EXPECT_NE(other_tenant->id, ldap->id);
}

TEST_F(SSOUsersTest, NeverTakesOverOrOpensALocalAccount) {
  // A local account already holds the name the identity would get.
  auto local = db::UserCreate(*db_, ctx_, tenant_a_, "ldap:alice", "", "pw-local", std::nullopt);
  ASSERT_TRUE(local) << local.error().Message();

  auto sso = Provision(tenant_a_, kSSOSourceLDAP, "alice", "", "admin");
  ASSERT_TRUE(sso) << sso.error().Message();
  EXPECT_NE(sso->id, *local);
  EXPECT_TRUE(sso->username.starts_with("ldap:alice:")) << sso->username;
  auto again = Provision(tenant_a_, kSSOSourceLDAP, "alice");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, sso->id);
  EXPECT_EQ(Text("SELECT role FROM users WHERE id = $1", *local), "viewer");

  // A password reset by e-mail never finds the row, so it cannot be given
  // a password either.
  auto mailed = Provision(tenant_a_, kSSOSourceOIDC, "carol", "carol@example.com");
  ASSERT_TRUE(mailed);
  EXPECT_EQ(db::UserByEmail(*db_, ctx_, tenant_a_, "carol@example.com").error(), db::ErrNotFound());

  // The row has no password: the password sign-in refuses it whatever is typed.
  PasswordHasher hasher(1);
  Accounts accounts(*db_, hasher);
  for (const std::string pw : {"", "pw-local", "x"}) {
    auto got = accounts.Authenticate(ctx_, tenant_a_, sso->username, pw);
    ASSERT_FALSE(got) << pw;
    EXPECT_EQ(got.error(), ErrInvalidCredentials());
  }
}

TEST_F(SSOUsersTest, RefusesBadInputDisabledRowsAndMissingTenants) {
  struct Case {
    std::string source, subject, role;
  } bad[] = {{"", "s", "viewer"},      {"local", "s", "viewer"}, {"oidc", "", "viewer"},
             {"oidc", "s", "Admin"},   {"oidc", "s", ""}};
  for (const auto& c : bad) {
    auto got = Provision(tenant_a_, c.source, c.subject, "", c.role);
    ASSERT_FALSE(got) << c.source << "/" << c.subject << "/" << c.role;
    EXPECT_TRUE(got.error().Is(ErrInvalidAccountInput())) << got.error().Message();
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE sso_subject IS NOT NULL"), 0);

  auto missing = Provision("5b0e7c1a-3f4e-4d2a-9c1b-0a1b2c3d4e5f", kSSOSourceSAML, "s");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ErrSSOTenantMissing());

  // An administrator's deactivation holds against later sign-ins.
  auto u = Provision(tenant_a_, kSSOSourceSAML, "bob");
  ASSERT_TRUE(u);
  ASSERT_TRUE(db::UserUpdate(*db_, ctx_, tenant_a_, u->id, std::nullopt, std::nullopt, false));
  auto disabled = Provision(tenant_a_, kSSOSourceSAML, "bob");
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error(), ErrSSOUserDisabled());
}

TEST_F(SSOUsersTest, ConcurrentFirstSignInsMakeOneRow) {
  constexpr int kN = 6;
  std::vector<std::string> ids(kN);
  std::vector<std::thread> threads;
  for (int i = 0; i < kN; ++i) {
    threads.emplace_back([&, i] {
      auto got = Provision(tenant_a_, kSSOSourceOIDC, "racer");
      ids[i] = got ? got->id : "error: " + got.error().Message();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE sso_subject = 'racer'"), 1);
}

}  // namespace
}  // namespace bc::identity
