// OpenID Connect sign-in end to end: the control server on loopback, a local
// provider (testing/oidc_provider.py), the test playing the browser.
#include <mutex>
#include <regex>

#include "base/log.h"
#include "base/uuid.h"
#include "control/sso/oidc.h"
#include "control/testing/api_fixture.h"
#include "testing/oidc_provider.h"

namespace bc::control::testing {
namespace {

using nlohmann::json;
using HttpReply = ::bc::http::testing::Reply;
using HttpHeaders = ::bc::http::testing::Headers;

// Every log line of the process while a test runs.
std::mutex log_mu;
std::vector<std::string> log_lines;
void Capture(std::string_view line) {
  std::lock_guard lk(log_mu);
  log_lines.emplace_back(line);
}

constexpr char kAdminGroup[] = "monitor-admins";

std::string QueryOf(const std::string& url) {
  const size_t q = url.find('?');
  return q == std::string::npos ? "" : url.substr(q + 1);
}

// "name=value" of the first Set-Cookie header that sets `name`.
std::string CookieSet(const HttpReply& r, const std::string& name) {
  for (const auto& v : r.HeaderValues("set-cookie")) {
    if (v.rfind(name + "=", 0) == 0) return v;
  }
  return "";
}
std::string CookieValue(const std::string& set_cookie) {
  const size_t eq = set_cookie.find('=');
  return set_cookie.substr(eq + 1, set_cookie.find(';') - eq - 1);
}

class OIDCSignInTest : public InventoryTest {
 protected:
  virtual std::chrono::seconds RefetchInterval() { return std::chrono::seconds(0); }
  virtual bc::testing::OIDCProvider::Options ProviderOptions() { return {}; }

  void BeforeStart() override {
    // Present (empty: the default tenant) before the server's threads start,
    // so that a test changes its value in place: adding or removing a
    // variable may move the environment while those threads read it.
    setenv("BRINDLECOT_SSO_TENANT", "", 1);
    provider_ = std::make_unique<bc::testing::OIDCProvider>(ProviderOptions());
    START_OIDC_PROVIDER(*provider_);
    sso::OIDCSettings s;
    s.issuer_url = provider_->issuer();
    s.client_id = provider_->options().client_id;
    s.client_secret = provider_->options().client_secret;
    s.redirect_url = provider_->options().redirect_uri;
    s.admin_claim = "groups";
    s.admin_value = kAdminGroup;
    s.jwks_refetch_interval = RefetchInterval();
    auto p = NewOIDCProvider(ctx_, s);
    ASSERT_TRUE(p) << p.error().Message();
    server_->SetOIDCProvider(*p);
    ASSERT_TRUE(server_->RegisterSSO());
    {
      std::lock_guard lk(log_mu);
      log_lines.clear();
    }
    SetLogSink(Capture);
  }
  void TearDown() override {
    SetLogSink(nullptr);
    InventoryTest::TearDown();
    unsetenv("BRINDLECOT_SSO_TENANT");
  }

  HttpReply Get(const std::string& target, const HttpHeaders& h = {}) {
    return http::testing::Fetch(server_->ListenPort(), "GET", target, h);
  }

  struct Flow {
    HttpReply login;
    std::string cookie;          // "brindlecot_oidc_flow=..."
    std::string callback_query;  // what the provider sent the browser back with
  };
  // The browser's way to the provider and back, short of the callback.
  Flow Start() {
    Flow f;
    f.login = Get("/api/v2/auth/oidc/login");
    EXPECT_EQ(f.login.status, 302) << f.login.body;
    f.cookie = CookieSet(f.login, "brindlecot_oidc_flow");
    f.cookie = f.cookie.substr(0, f.cookie.find(';'));
    const std::string auth = f.login.Header("location");
    const std::string prefix = provider_->issuer();
    EXPECT_EQ(auth.rfind(prefix + "/authorize?", 0), 0u) << auth;
    auto back = http::testing::Fetch(provider_->port(), "GET", auth.substr(prefix.size()));
    EXPECT_EQ(back.status, 302) << back.body;
    f.callback_query = QueryOf(back.Header("location"));
    return f;
  }
  HttpReply Callback(const std::string& query, const std::string& cookie, HttpHeaders h = {}) {
    if (!cookie.empty()) h.emplace_back("Cookie", cookie);
    return Get("/api/v2/auth/oidc/callback?" + query, h);
  }
  HttpReply SignIn(HttpHeaders h = {}) {
    Flow f = Start();
    return Callback(f.callback_query, f.cookie, std::move(h));
  }
  HttpHeaders Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }
  static std::string Member(const HttpReply& r, const char* name) {
    auto j = json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains(name) && j[name].is_string() ? j[name].get<std::string>() : "";
  }

  // No log line carries a secret of the flow.
  void ExpectLogsClean(const std::vector<std::string>& secrets) {
    std::lock_guard lk(log_mu);
    for (const auto& line : log_lines) {
      for (const auto& s : secrets) {
        if (!s.empty()) {
          EXPECT_EQ(line.find(s), std::string::npos) << "log line leaks a secret: " << line;
        }
      }
    }
  }
  std::vector<std::string> Refusals() {
    std::lock_guard lk(log_mu);
    std::vector<std::string> out;
    for (const auto& l : log_lines) {
      if (l.find("oidc: sign-in refused: ") != std::string::npos) out.push_back(l);
    }
    return out;
  }

  std::unique_ptr<bc::testing::OIDCProvider> provider_;
};

TEST_F(OIDCSignInTest, SignsInUnderOneUserRowThatServesEveryRoute) {
  ASSERT_TRUE(provider_->Control(
      {{"user", {{"sub", "user-1"}, {"email", "u1@example.com"}, {"name", "User One"}, {"groups", {"ops", kAdminGroup}}}}}));
  auto r = SignIn();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.body.starts_with("{\"access_token\":")) << r.body;
  auto j = json::parse(r.body);
  EXPECT_EQ(j["email"], "u1@example.com");
  EXPECT_EQ(j["expires_in"], 900);
  EXPECT_EQ(j["token_type"], "Bearer");
  EXPECT_TRUE(CookieSet(r, "brindlecot_token").empty()) << "the JSON answer sets no token cookie";

  auto claims = ParseToken(j["access_token"].get<std::string>(), kJWTSecret);
  ASSERT_TRUE(claims);
  EXPECT_TRUE(IsUUID(claims->user_id)) << claims->user_id;
  EXPECT_EQ(claims->tenant_id, tenant_a_);
  EXPECT_EQ(claims->role, "admin");
  EXPECT_EQ(Text("SELECT auth_source || '|' || sso_subject || '|' || username || '|' || role FROM users "
                 "WHERE id = $1::uuid",
                 claims->user_id),
            "oidc|user-1|oidc:user-1|admin");

  // The token works where a user row is needed.
  const HttpHeaders me = Bearer(j["access_token"]);
  auto who = Get("/api/v2/auth/me", me);
  ASSERT_EQ(who.status, 200) << who.body;
  EXPECT_EQ(Member(who, "username"), "oidc:user-1");
  HttpHeaders sub = me;
  sub.emplace_back("Content-Type", "application/json");
  auto push = http::testing::Fetch(server_->ListenPort(), "POST", "/api/v2/push/subscribe", sub,
                    json{{"endpoint", "https://push.example.net/wpush/v2/sso"},
                         {"keys",
                          {{"p256dh",
                            "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4"},
                           {"auth", "BTBZMqHH6r4Tts7J_aSIgg"}}}}
                        .dump());
  EXPECT_EQ(push.status, 201) << push.body;
  auto refreshed = http::testing::Fetch(server_->ListenPort(), "POST", "/api/v2/auth/refresh",
                         {{"Content-Type", "application/json"}},
                         json{{"refresh_token", j["refresh_token"]}}.dump());
  EXPECT_EQ(refreshed.status, 200) << refreshed.body;

  // A later sign-in finds the row; the role follows the provider, and a
  // group that differs only in letter case is not the admin group.
  ASSERT_TRUE(provider_->Control({{"user", {{"sub", "user-1"}, {"email", "u1@example.com"}, {"groups", {"Monitor-Admins"}}}}}));
  auto again = SignIn();
  ASSERT_EQ(again.status, 200) << again.body;
  auto claims2 = ParseToken(Member(again, "access_token"), kJWTSecret);
  ASSERT_TRUE(claims2);
  EXPECT_EQ(claims2->user_id, claims->user_id);
  EXPECT_EQ(claims2->role, "viewer");

  // Without an e-mail the user is known by the subject alone; an admin
  // claim that is not a text or list gives a viewer.
  ASSERT_TRUE(provider_->Control({{"user", {{"sub", "user-2"}, {"groups", true}}}}));
  auto bare = SignIn();
  ASSERT_EQ(bare.status, 200) << bare.body;
  EXPECT_EQ(json::parse(bare.body)["email"], "");
  auto claims3 = ParseToken(Member(bare, "access_token"), kJWTSecret);
  ASSERT_TRUE(claims3);
  EXPECT_NE(claims3->user_id, claims->user_id);
  EXPECT_EQ(claims3->role, "viewer");
  EXPECT_EQ(Text("SELECT username FROM users WHERE id = $1::uuid", claims3->user_id), "oidc:user-2");

  ExpectLogsClean({provider_->options().client_secret, Member(r, "access_token"), Member(r, "refresh_token")});
}

TEST_F(OIDCSignInTest, BrowserSignInEndsInTheDashboardWithTheSession) {
  auto f = Start();
  // The login route sends a fresh state, a nonce and a PKCE challenge, and
  // keeps them in an HTTP-only cookie of the sign-on routes.
  const std::string auth = f.login.Header("location");
  for (const char* p : {"state=", "nonce=", "code_challenge=", "code_challenge_method=S256", "response_type=code",
                        "scope=openid%20email%20profile"}) {
    EXPECT_NE(auth.find(p), std::string::npos) << p << " in " << auth;
  }
  EXPECT_EQ(auth.find("brindlecot-oidc"), std::string::npos);
  const std::string flow_cookie = CookieSet(f.login, "brindlecot_oidc_flow");
  for (const char* attr : {"; Path=/api/v2/auth/oidc", "; HttpOnly", "; SameSite=Lax", "; Max-Age=600"}) {
    EXPECT_NE(flow_cookie.find(attr), std::string::npos) << attr << " in " << flow_cookie;
  }
  EXPECT_EQ(flow_cookie.find("Secure"), std::string::npos) << "plain HTTP: no Secure flag";
  auto second = Get("/api/v2/auth/oidc/login");
  EXPECT_NE(QueryOf(second.Header("location")), QueryOf(auth)) << "every sign-in has its own values";

  auto r = Callback(f.callback_query, f.cookie, {{"Accept", "text/html,application/xhtml+xml"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("content-type").rfind("text/html", 0), 0u);
  EXPECT_EQ(r.Header("cache-control"), "no-store");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.body, m, std::regex(R"re(setItem\("brindlecot_token", "([^"]+)"\))re"))) << r.body;
  const std::string access = m[1];
  EXPECT_TRUE(ParseToken(access, kJWTSecret));
  EXPECT_TRUE(std::regex_search(r.body, std::regex(R"re(setItem\("brindlecot_refresh_token", "[^"]+"\))re")));
  EXPECT_NE(r.body.find("location.replace(\"/dashboard\")"), std::string::npos);
  EXPECT_EQ(CookieValue(CookieSet(r, "brindlecot_token")), access);
  EXPECT_EQ(CookieSet(r, "brindlecot_oidc_flow").find("Max-Age=0") != std::string::npos, true)
      << "the flow cookie is spent";
}

TEST_F(OIDCSignInTest, RefusesBadTokensAndFlowsWithClearAnswers) {
  struct Case {
    const char* name;
    json tweak;
  } tokens[] = {
      {"unsigned", {{"unsigned", true}}},
      {"wrong audience", {{"aud", "someone-else"}}},
      {"wrong issuer", {{"iss", "http://127.0.0.1:1"}}},
      {"expired", {{"exp_offset", -600}}},
      {"wrong nonce", {{"nonce", "not-the-one-sent"}}},
      {"signed by a key outside the set", {{"stray_key", true}}},
  };
  for (const auto& c : tokens) {
    ASSERT_TRUE(provider_->Control({{"tweak", c.tweak}}));
    auto r = SignIn();
    EXPECT_EQ(r.status, 401) << c.name << ": " << r.body;
    EXPECT_EQ(Member(r, "error"), "OIDC exchange failed") << c.name;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE auth_source = 'oidc'"), 0) << "no refused token makes a user";

  // Flows this server did not start, or already finished.
  Flow good = Start();
  Flow other = Start();
  std::string forged = good.cookie;
  forged[forged.size() - 2] = forged[forged.size() - 2] == 'A' ? 'B' : 'A';
  std::string wrong_state = std::regex_replace(good.callback_query, std::regex("state=[^&]*"), "state=attacker");
  struct FlowCase {
    const char* name;
    std::string query, cookie;
    int status;
    std::string error;
  } flows[] = {
      {"wrong state", wrong_state, good.cookie, 400, "invalid state"},
      {"no flow cookie", good.callback_query, "", 400, "invalid state"},
      {"another sign-in's cookie", good.callback_query, other.cookie, 400, "invalid state"},
      {"forged cookie", good.callback_query, forged, 400, "invalid state"},
      {"no code", "state=x", good.cookie, 400, "missing code parameter"},
      {"provider's error", "error=access_denied&state=x", good.cookie, 400, "missing code parameter"},
      {"the real one", good.callback_query, good.cookie, 200, ""},
      {"replayed", good.callback_query, good.cookie, 400, "invalid state"},
  };
  for (const auto& c : flows) {
    auto r = Callback(c.query, c.cookie);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(Member(r, "error"), c.error) << c.name;
  }

  // The sign-on tenant must exist.
  setenv("BRINDLECOT_SSO_TENANT", "no-such-tenant", 1);
  auto r = SignIn();
  setenv("BRINDLECOT_SSO_TENANT", "", 1);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Member(r, "error"), "sso tenant not configured");

  // Each refusal was logged with its reason, and nothing secret.
  const auto refusals = Refusals();
  EXPECT_GE(refusals.size(), 12u);
  for (const char* why : {"nonce mismatch", "wrong audience", "wrong issuer", "token is expired",
                          "unsupported signing algorithm", "token signature is invalid", "state already used",
                          "state does not match"}) {
    bool seen = false;
    for (const auto& l : refusals) seen = seen || l.find(why) != std::string::npos;
    EXPECT_TRUE(seen) << "no refusal logged for " << why;
  }
  ExpectLogsClean({provider_->options().client_secret, CookieValue(good.cookie)});
  for (const auto& l : refusals) EXPECT_EQ(l.find("code="), std::string::npos) << l;
}

TEST_F(OIDCSignInTest, FollowsAKeyRotationAndSurvivesABrokenKeySet) {
  ASSERT_EQ(SignIn().status, 200);
  EXPECT_EQ(provider_->Stats()["jwks_fetches"], 1);
  ASSERT_EQ(SignIn().status, 200);
  EXPECT_EQ(provider_->Stats()["jwks_fetches"], 1) << "a known key needs no fetch";

  ASSERT_TRUE(provider_->Control({{"rotate", true}}));
  auto r = SignIn();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(provider_->Stats()["jwks_fetches"], 2);

  for (const std::string body : {"not json", "{\"keys\":[{\"kty\":\"RSA\",\"n\":\"!!\",\"e\":\"AQAB\"}]}", "{\"keys\":7}"}) {
    ASSERT_TRUE(provider_->Control({{"rotate", true}, {"jwks_body", body}}));
    auto bad = SignIn();
    EXPECT_EQ(bad.status, 401) << body;
    EXPECT_EQ(Member(bad, "error"), "OIDC exchange failed");
  }
  ASSERT_TRUE(provider_->Control({{"jwks_body", nullptr}}));
  EXPECT_EQ(SignIn().status, 200);
}

// The key set is fetched again for an unknown key id at most once per
// interval, so invented key ids cannot make the server hammer the provider.
class OIDCRefetchBoundTest : public OIDCSignInTest {
 protected:
  std::chrono::seconds RefetchInterval() override { return std::chrono::hours(1); }
  bc::testing::OIDCProvider::Options ProviderOptions() override {
    bc::testing::OIDCProvider::Options o;
    o.auth_method = "client_secret_post";
    return o;
  }
};

TEST_F(OIDCRefetchBoundTest, UnknownKeyIdsFetchAtMostOncePerInterval) {
  ASSERT_EQ(SignIn().status, 200) << "the client secret goes by form post where the provider wants it";
  ASSERT_TRUE(provider_->Control({{"rotate", true}}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(SignIn().status, 401);
  EXPECT_EQ(provider_->Stats()["jwks_fetches"], 1);
}

TEST_F(InventoryTest, UnconfiguredSignOnMethodsHaveNoRoutes) {
  for (const char* path : {"/api/v2/auth/oidc/login", "/api/v2/auth/oidc/callback?code=x",
                           "/api/v2/auth/saml/metadata", "/api/v2/auth/saml/login"}) {
    EXPECT_EQ(Call("GET", path, {}).status, 404) << path;
  }
  EXPECT_EQ(Call("POST", "/api/v2/auth/saml/acs", {}).status, 404);
}

}  // namespace
}  // namespace bc::control::testing
