// LDAP sign-in end to end: the control server on loopback, a throwaway
// slapd over StartTLS (testing/slapd.h), the test as the client.
// The answer's token pair belongs to the identity's user row, which the
// current-user, refresh and guarded routes accept; refusals are clear 4xx
// answers and the log never holds a password.
#include "base/testing/log_capture.h"
#include "base/uuid.h"
#include "control/testing/api_fixture.h"
#include "testing/peers.h"
#include "testing/slapd.h"

namespace bc::control::testing {
namespace {

using nlohmann::json;
using bc::testing::Slapd;
namespace pt = bc::testing;

class LDAPSignInTest : public InventoryTest {
 protected:
  // Room for the refusals below; the lockout itself is the login
  // limiter's own test.
  ServerOptions Options() override {
    ServerOptions o = InventoryTest::Options();
    o.login_limiter = {.max_requests = 1000, .fail_threshold = 1000};
    return o;
  }
  void BeforeStart() override {
    // Present (empty: the default tenant) before the server's threads start,
    // so that a test changes its value in place: adding a variable may move
    // the environment while those threads read it (a new connection reads
    // the PG* variables), and such a reader then follows freed memory.
    setenv("BRINDLECOT_SSO_TENANT", "", 1);
    slapd_ = std::make_unique<Slapd>(ca_, Slapd::Options{});
    START_SLAPD(*slapd_);
    ASSERT_TRUE(slapd_->AddSampleDirectory()) << slapd_->why();
    LDAPConfig cfg{.host = "127.0.0.1",
                   .port = slapd_->ldap_port(),
                   .start_tls = true,
                   .bind_dn = Slapd::kServiceDN,
                   .bind_password = Slapd::kServicePassword,
                   .base_dn = Slapd::kPeople,
                   .admin_group = Slapd::kAdmins,
                   .operator_group = Slapd::kOperators,
                   .ca_file = dir_.Write("ca.pem", ca_.cert_pem())};
    server_->SetLDAPConfig(cfg);
    ASSERT_TRUE(server_->RegisterSSO());
  }
  void TearDown() override {
    InventoryTest::TearDown();
    unsetenv("BRINDLECOT_SSO_TENANT");
  }

  Reply SignIn(const json& body) { return Call("POST", "/api/v2/auth/ldap/login", {}, body.dump()); }
  Reply SignIn(const std::string& user, const std::string& password) {
    return SignIn(json{{"username", user}, {"password", password}});
  }

  pt::CertAuthority ca_;
  pt::TempDir dir_;
  std::unique_ptr<Slapd> slapd_;
};

TEST_F(LDAPSignInTest, TokensOfTheIdentitysUserRow) {
  auto r = SignIn("alice", "alice-pw");
  ASSERT_EQ(r.status, 200) << r.body;
  const json a = r.json();
  EXPECT_EQ(a["expires_in"], 900);
  EXPECT_EQ(a["token_type"], "Bearer");
  EXPECT_EQ(r.headers.count("set-cookie"), 0u);
  auto claims = ParseToken(a["access_token"].get<std::string>(), kJWTSecret);
  ASSERT_TRUE(claims);
  EXPECT_TRUE(IsUUID(claims->user_id)) << claims->user_id;
  EXPECT_EQ(claims->tenant_id, tenant_a_);
  EXPECT_EQ(claims->role, "admin");
  EXPECT_EQ(Text("SELECT auth_source || ' ' || sso_subject || ' ' || email || ' ' || COALESCE(password_hash, '-') "
                 "FROM users WHERE id = $1::uuid",
                 claims->user_id),
            "ldap uid=alice,ou=people,dc=brindlecot,dc=test alice@corp.test -");

  // The row serves the routes that read the signed-in user.
  auto me = Call("GET", "/api/v2/auth/me", {{"Authorization", "Bearer " + a["access_token"].get<std::string>()}});
  EXPECT_EQ(me.status, 200) << me.body;
  auto refreshed = Call("POST", "/api/v2/auth/refresh", {},
                        json{{"refresh_token", a["refresh_token"]}}.dump());
  EXPECT_EQ(refreshed.status, 200) << refreshed.body;
  auto guarded = Call("GET", "/api/v2/status", {{"Authorization", "Bearer " + a["refresh_token"].get<std::string>()}});
  EXPECT_EQ(guarded.status, 401);

  // A later sign-in, typed in another case, is the same identity.
  auto again = SignIn("ALICE", "alice-pw");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(ParseToken(again.json()["access_token"].get<std::string>(), kJWTSecret)->user_id, claims->user_id);

  auto bob = SignIn("bob", "bob-pw");
  ASSERT_EQ(bob.status, 200) << bob.body;
  EXPECT_EQ(ParseToken(bob.json()["access_token"].get<std::string>(), kJWTSecret)->role, "operator");
}

TEST_F(LDAPSignInTest, RefusalsAreClearAndLogNoPassword) {
  bc::testing::LogCapture logs;
  const struct {
    const char* name;
    json body;
    int status;
    std::string error;
  } cases[] = {
      {"wrong password", {{"username", "alice"}, {"password", "secret-guess-1"}}, 401, "invalid credentials"},
      {"unknown user", {{"username", "mallory"}, {"password", "secret-guess-2"}}, 401, "invalid credentials"},
      {"wildcard user", {{"username", "*"}, {"password", "alice-pw"}}, 401, "invalid credentials"},
      {"filter injection", {{"username", "alice)(uid=*"}, {"password", "alice-pw"}}, 401, "invalid credentials"},
      {"empty password", {{"username", "alice"}, {"password", ""}}, 400, ""},
      {"no password", {{"username", "alice"}}, 400, ""},
      {"password not a text", {{"username", "alice"}, {"password", true}}, 400, ""},
  };
  for (const auto& c : cases) {
    auto r = SignIn(c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE auth_source = 'ldap'"), 0);
  EXPECT_TRUE(logs.Contains("ldap: sign-in refused: ldap: invalid credentials"));
  EXPECT_TRUE(logs.Contains("ldap: sign-in refused: ldap: user not found"));
  EXPECT_FALSE(logs.Contains("secret-guess"));
  EXPECT_FALSE(logs.Contains(Slapd::kServicePassword));
}

TEST_F(LDAPSignInTest, UnknownSignOnTenant) {
  setenv("BRINDLECOT_SSO_TENANT", "no-such-tenant", 1);
  auto r = SignIn("carol", "carol-pw");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.error(), "sso tenant not configured");
  setenv("BRINDLECOT_SSO_TENANT", "other", 1);
  r = SignIn("carol", "carol-pw");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ParseToken(r.json()["access_token"].get<std::string>(), kJWTSecret)->tenant_id, tenant_b_);
}

}  // namespace
}  // namespace bc::control::testing
