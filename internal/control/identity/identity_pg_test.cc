// Sign-in, registration, sessions, invitations, the login limiter, the
// captcha guard, the audit log and user administration, through the
// control server's HTTP stack against a real PostgreSQL.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/uuid.h"
#include "control/auth/tokens.h"
#include "control/server.h"
#include "control/testing/serve.h"
#include "db/store_fixture.h"
#include "db/users.h"
#include "http/testing/http_client.h"
#include "testing/peers.h"

namespace bc::control {

namespace bhttp = boost::beast::http;

namespace {

namespace pt = bc::testing;
using http::testing::Fetch;
using http::testing::Headers;
using http::testing::Reply;
using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kJWT(40, 'j');
const std::string kSecret(40, 'c');

class IdentityTest : public db::StoreTest {
 protected:
  void SetUp() override {
    db::StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    unsetenv("TURNSTILE_SECRET");
    unsetenv("BRINDLECOT_INVITE_ONLY");
    captcha_ = std::make_unique<pt::HttpServer>([this](const pt::HttpRequest&) {
      pt::HttpResponse r;
      r.body = captcha_ok_ ? R"({"success":true})" : R"({"success":false})";
      return r;
    });
    ServerOptions o;
    o.captcha.verify_url = captcha_->URL("/turnstile/v0/siteverify");
    o.password_threads = 2;
    if (roomy_limiter_) o.login_limiter = {.max_requests = 1000, .fail_threshold = 1000};
    auto trusted = http::TrustedProxies::Parse(trusted_proxies_);
    ASSERT_TRUE(trusted) << trusted.error().Message();
    o.http.trusted_proxies = std::move(*trusted);
    auto s = Server::New(db_.get(), kSecret, kJWT, o);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    run_ = std::make_unique<testing::RunServer>(*server_);
    ASSERT_NE(run_->port(), 0);
  }
  void TearDown() override {
    run_.reset();
    server_.reset();
    unsetenv("TURNSTILE_SECRET");
    unsetenv("BRINDLECOT_INVITE_ONLY");
    db::StoreTest::TearDown();
  }

  Reply Call(const std::string& method, const std::string& target, const std::string& body = "",
             Headers headers = {}) {
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return Fetch(run_->port(), method, target, headers, body);
  }
  Reply Post(const std::string& target, const json& body, Headers headers = {}) {
    return Call("POST", target, body.dump(), std::move(headers));
  }
  static Headers Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }
  static json J(const Reply& r) { return json::parse(r.body, nullptr, false); }

  // Registers into the default tenant (or `tenant`); the answer.
  Reply Register(const std::string& name, const json& extra = json::object()) {
    json body = {{"username", name}, {"email", name + "@example.com"}, {"password", "pw-" + name}};
    body.update(extra);
    return Post("/api/v2/auth/register", body);
  }
  Reply Login(const std::string& name, const std::string& password = "") {
    return Post("/api/v2/auth/login",
                {{"username", name}, {"password", password.empty() ? "pw-" + name : password}});
  }
  // The access token of a signed-in user.
  std::string SignIn(const std::string& name) {
    auto r = Login(name);
    EXPECT_EQ(r.status, 200) << r.body;
    return J(r).value("access_token", "");
  }
  // A user made directly in the store.
  std::string User(const std::string& tenant, const std::string& name, const std::string& role) {
    auto id = db::UserCreate(*db_, ctx_, tenant, name, name + "@example.com", "pw-" + name, role);
    EXPECT_TRUE(id) << id.error().Message();
    return id ? *id : "";
  }
  // Waits until the audit table holds at least `n` rows (the writer stores
  // them after the answers); false after 10 s.
  bool WaitForAuditRows(long n) {
    for (int i = 0; i < 1000; ++i) {
      if (Count("SELECT count(*) FROM audit_log_v2") >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::unique_ptr<pt::HttpServer> captcha_;
  std::atomic<bool> captcha_ok_{true};
  bool roomy_limiter_ = false;
  std::string trusted_proxies_;  // BRINDLECOT_TRUSTED_PROXIES of the server
  std::unique_ptr<Server> server_;
  std::unique_ptr<testing::RunServer> run_;
};

TEST_F(IdentityTest, RegisterSignInRefreshMeAndLogoutWithHeaderAndCookie) {
  auto reg = Register("alice");
  ASSERT_EQ(reg.status, 201) << reg.body;
  const std::string id = J(reg)["id"];
  EXPECT_EQ(J(reg)["expires_in"], 900);
  EXPECT_EQ(J(reg)["token_type"], "Bearer");
  EXPECT_FALSE(J(reg).contains("refresh_token"));
  auto claims = ParseToken(J(reg)["access_token"].get<std::string>(), kJWT);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->role, "admin") << "the first user of a tenant";
  EXPECT_EQ(claims->tenant_id, tenant_a_);

  auto login = Login("alice");
  ASSERT_EQ(login.status, 200) << login.body;
  const json pair = J(login);
  const std::string access = pair["access_token"], refresh = pair["refresh_token"];
  EXPECT_EQ(login.body.find("{\"access_token\""), 0u) << "members in key order: " << login.body;
  EXPECT_EQ(login.Header("set-cookie"),
            "brindlecot_token=" + access + "; Path=/; Max-Age=900; HttpOnly; SameSite=Strict")
      << "no Secure for a request to 127.0.0.1";

  auto me_header = Call("GET", "/api/v2/auth/me", "", Bearer(access));
  ASSERT_EQ(me_header.status, 200) << me_header.body;
  EXPECT_EQ(J(me_header)["id"], id);
  EXPECT_EQ(J(me_header)["username"], "alice");
  EXPECT_EQ(J(me_header)["role"], "admin");
  EXPECT_FALSE(J(me_header).contains("password_hash"));
  auto me_cookie = Call("GET", "/api/v2/auth/me", "", {{"Cookie", "brindlecot_token=" + access}});
  EXPECT_EQ(me_cookie.status, 200) << me_cookie.body;
  auto me_query = Call("GET", "/api/v2/auth/me?token=" + access);
  EXPECT_EQ(me_query.status, 401) << "a token in the URL is refused outside the websocket";
  EXPECT_EQ(me_query.body, R"({"error":"missing or malformed Authorization header"})");
  auto ws_query = Call("GET", "/api/v2/ws?token=" + access);
  EXPECT_EQ(ws_query.status, 400) << "past the guard; the websocket handler wants an upgrade";

  auto refreshed = Post("/api/v2/auth/refresh", {{"refresh_token", refresh}});
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_FALSE(J(refreshed).contains("refresh_token"));
  EXPECT_NE(refreshed.Header("set-cookie"), "");
  EXPECT_EQ(Call("GET", "/api/v2/auth/me", "", Bearer(J(refreshed)["access_token"])).status, 200);
  auto with_access = Post("/api/v2/auth/refresh", {{"refresh_token", access}});
  EXPECT_EQ(with_access.status, 401);
  EXPECT_EQ(J(with_access)["error"], "not a refresh token");
  EXPECT_EQ(J(Post("/api/v2/auth/refresh", {{"refresh_token", "x.y.z"}}))["error"],
            "invalid or expired refresh token");
  EXPECT_EQ(Call("GET", "/api/v2/devices", "", Bearer(refresh)).status, 401)
      << "a refresh token opens no route";

  auto out = Call("POST", "/api/v2/auth/logout");
  EXPECT_EQ(out.status, 204);
  EXPECT_EQ(out.Header("set-cookie"),
            "brindlecot_token=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");

  // A role change takes effect at the next refresh; a deactivation ends it.
  ASSERT_TRUE(db::UserUpdate(*db_, ctx_, tenant_a_, id, std::nullopt, "operator", std::nullopt));
  auto demoted = Post("/api/v2/auth/refresh", {{"refresh_token", refresh}});
  EXPECT_EQ(ParseToken(J(demoted)["access_token"].get<std::string>(), kJWT)->role, "operator");
  ASSERT_TRUE(db::UserUpdate(*db_, ctx_, tenant_a_, id, std::nullopt, std::nullopt, false));
  EXPECT_EQ(J(Post("/api/v2/auth/refresh", {{"refresh_token", refresh}}))["error"],
            "account deactivated");
}

// Many failed sign-ins from one address: with a limiter that lets them be.
class SignInTest : public IdentityTest {
 protected:
  void SetUp() override {
    roomy_limiter_ = true;
    IdentityTest::SetUp();
  }
};

TEST_F(SignInTest, RefusalsAndBadInput) {
  ASSERT_EQ(Register("alice").status, 201);
  User(tenant_a_, "gone", "viewer");
  ASSERT_TRUE(db::UserUpdate(*db_, ctx_, tenant_a_,
                             Text("SELECT id::text FROM users WHERE username = 'gone'"),
                             std::nullopt, std::nullopt, false));
  const std::string missing_tenant = NewUUID();
  struct Case {
    std::string name, body;
    int status;
    std::string error;
  } cases[] = {
      {"wrong password", R"({"username":"alice","password":"nope"})", 401, "invalid credentials"},
      {"unknown user", R"({"username":"bob","password":"pw-bob"})", 401, "invalid credentials"},
      {"inactive user", R"({"username":"gone","password":"pw-gone"})", 401, "invalid credentials"},
      {"tenant by id", R"({"tenant_id":")" + tenant_a_ + R"(","username":"alice","password":"pw-alice"})",
       200, ""},
      {"tenant by slug", R"({"tenant_id":"default","username":"alice","password":"pw-alice"})", 200, ""},
      {"unknown tenant slug", R"({"tenant_id":"nowhere","username":"alice","password":"x"})", 400,
       "unknown tenant"},
      {"tenant that does not exist", R"({"tenant_id":")" + missing_tenant +
                                         R"(","username":"alice","password":"pw-alice"})",
       401, "invalid credentials"},
      {"password over 72 bytes", R"({"username":"alice","password":")" + std::string(73, 'p') + "\"}",
       400, "password must be at most 72 bytes"},
      {"username over 255 bytes", R"({"username":")" + std::string(256, 'u') + R"(","password":"x"})",
       400, "username must be at most 255 bytes"},
      {"malformed JSON", R"({"username":)", 400, "invalid request body: malformed JSON"},
      {"missing password", R"({"username":"alice"})", 400, "invalid request body: password is required"},
      {"password not a text", R"({"username":"alice","password":7})", 400,
       "invalid request body: password must be a string"},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", "/api/v2/auth/login", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(J(r)["error"], c.error) << c.name;
    }
  }
}

TEST_F(IdentityTest, RegistrationNeedsAnInvitationOnceTheTenantHasUsers) {
  ASSERT_EQ(Register("admin").status, 201);
  const std::string admin = SignIn("admin");

  auto second = Register("bob");
  EXPECT_EQ(second.status, 403);
  EXPECT_EQ(J(second)["error"], "invite token required");
  setenv("BRINDLECOT_INVITE_ONLY", "FALSE", 1);
  EXPECT_EQ(Register("bob").status, 403) << "only the exact text false opens registration";
  setenv("BRINDLECOT_INVITE_ONLY", "false", 1);
  auto open = Register("bob");
  ASSERT_EQ(open.status, 201) << open.body;
  EXPECT_EQ(ParseToken(J(open)["access_token"].get<std::string>(), kJWT)->role, "viewer");
  unsetenv("BRINDLECOT_INVITE_ONLY");

  auto inv = Call("POST", "/api/v2/auth/invite", "", Bearer(admin));
  ASSERT_EQ(inv.status, 201) << inv.body;
  const std::string token = J(inv)["invite_token"];
  EXPECT_EQ(token.size(), 48u);
  EXPECT_TRUE(ParseRFC3339(J(inv)["expires_at"].get<std::string>()));
  EXPECT_EQ(Count("SELECT count(*) FROM invite_tokens WHERE token = $1", token), 0)
      << "the raw token is not stored";

  // Into another tenant the invitation is no good and stays usable.
  auto foreign = Register("carol", {{"tenant_id", "other"}, {"invite_token", token}});
  EXPECT_EQ(foreign.status, 201) << "the other tenant has no users yet: its first user is admin";
  ASSERT_EQ(Register("dave", {{"tenant_id", "other"}, {"invite_token", token}}).status, 403);

  // A taken name uses the invitation up.
  auto dup = Register("bob", {{"invite_token", token}});
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(J(dup)["error"], "user already exists");
  auto again = Register("erin", {{"invite_token", token}});
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(J(again)["error"], "invalid or expired invite token");

  // Two registrations racing on one invitation: exactly one gets in.
  auto inv2 = Call("POST", "/api/v2/auth/invite", "", Bearer(admin));
  const std::string token2 = J(inv2)["invite_token"];
  std::atomic<int> created{0}, refused{0};
  std::vector<std::thread> racers;
  for (int i = 0; i < 2; ++i) {
    racers.emplace_back([&, i] {
      auto r = Register("racer" + std::to_string(i), {{"invite_token", token2}});
      (r.status == 201 ? created : refused)++;
    });
  }
  for (auto& t : racers) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(refused.load(), 1);

  struct Case {
    std::string name;
    json extra;
    int status;
    std::string error;
  } bad[] = {
      {"unknown tenant", {{"tenant_id", "nowhere"}}, 400, "unknown tenant"},
      {"missing tenant id", {{"tenant_id", NewUUID()}}, 400, "unknown tenant"},
      {"header injection", {{"email", "x@example.com\r\nBcc: all@example.com"}}, 400,
       "invalid email address"},
      {"long password", {{"password", std::string(73, 'p')}}, 400, "password must be at most 72 bytes"},
      {"empty email", {{"email", ""}}, 400, "invalid request body: email is required"},
  };
  for (const auto& c : bad) {
    auto r = Register("zed", c.extra);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(J(r)["error"], c.error) << c.name;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE username = 'zed'"), 0);
}

TEST_F(IdentityTest, ConcurrentFirstRegistrationsGiveOneAdmin) {
  NewTenant("fresh");
  std::atomic<int> admins{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      auto r = Register("first" + std::to_string(i), {{"tenant_id", "fresh"}});
      if (r.status == 201) {
        admins += ParseToken(J(r)["access_token"].get<std::string>(), kJWT)->role == "admin";
      } else if (r.status == 403) {
        ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admins.load(), 1);
  EXPECT_EQ(refused.load(), 5);
}

TEST_F(IdentityTest, LoginLimiterLocksAnAddressOutAfterFiveFailures) {
  ASSERT_EQ(Register("alice").status, 201);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Login("alice", "wrong").status, 401) << i;
  // A captcha refusal is a failed login too.
  setenv("TURNSTILE_SECRET", "s", 1);
  captcha_ok_ = false;
  EXPECT_EQ(Login("alice").status, 400);
  unsetenv("TURNSTILE_SECRET");
  auto locked = Login("alice");
  EXPECT_EQ(locked.status, 429) << "locked even with the right password";
  EXPECT_EQ(locked.body, R"({"error":"too many login attempts — please try again later"})");
}

// A control server behind a reverse proxy on 127.0.0.1, the one trusted
// peer; 127.0.0.2 is a peer nobody trusts.
class BehindAProxyTest : public IdentityTest {
 protected:
  static constexpr const char* kProxy = "127.0.0.1";
  static constexpr const char* kStranger = "127.0.0.2";
  void SetUp() override {
    trusted_proxies_ = kProxy;
    IdentityTest::SetUp();
  }
  // A POST from `peer` carrying "X-Forwarded-For: <forwarded>".
  Reply PostFrom(const std::string& peer, const std::string& forwarded, const std::string& target,
                 const json& body) {
    Headers h{{"Content-Type", "application/json"}, {"X-Forwarded-For", forwarded}};
    auto r = Fetch(run_->port(), "POST", target, h, body.dump(), 10s, peer);
    EXPECT_NE(r.status, 0) << r.error;
    return r;
  }
  Reply LoginFrom(const std::string& peer, const std::string& forwarded, const std::string& password) {
    return PostFrom(peer, forwarded, "/api/v2/auth/login", {{"username", "alice"}, {"password", password}});
  }
};

// Sign-ins through the trusted proxy are limited per client and not per
// proxy; forwarding headers from any other peer change nothing.
TEST_F(BehindAProxyTest, SignInsAreLimitedPerClientBehindTheProxy) {
  ASSERT_EQ(Register("alice").status, 201);
  // Client A fails five times through the proxy and is locked out...
  for (int i = 0; i < 5; ++i) EXPECT_EQ(LoginFrom(kProxy, "203.0.113.1", "wrong").status, 401) << i;
  EXPECT_EQ(LoginFrom(kProxy, "203.0.113.1", "pw-alice").status, 429);
  // ...client B behind the same proxy is not, nor is A when it writes B's
  // address in front of its own (the proxy appends the address it saw).
  EXPECT_EQ(LoginFrom(kProxy, "203.0.113.2", "pw-alice").status, 200);
  EXPECT_EQ(LoginFrom(kProxy, "203.0.113.2, 203.0.113.1", "pw-alice").status, 429);

  // A peer nobody trusts is one client whatever it claims...
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(LoginFrom(kStranger, "198.51.100." + std::to_string(i), "wrong").status, 401) << i;
  }
  EXPECT_EQ(LoginFrom(kStranger, "198.51.100.9", "pw-alice").status, 429);
  // ...and locked out none of the addresses it claimed.
  EXPECT_EQ(LoginFrom(kProxy, "198.51.100.0", "pw-alice").status, 200);

  // The audit log keeps the same addresses.
  ASSERT_TRUE(WaitForAuditRows(16));  // the registration and 15 sign-ins
  EXPECT_EQ(Text("SELECT string_agg(DISTINCT ip_addr || ' ' || status_code, ', ' "
                 "ORDER BY ip_addr || ' ' || status_code) FROM audit_log_v2 "
                 "WHERE path = '/api/v2/auth/login'"),
            "127.0.0.2 401, 127.0.0.2 429, 198.51.100.0 200, 203.0.113.1 401, 203.0.113.1 429, "
            "203.0.113.2 200");
}

// The captcha check and the password-reset limiter take the same client.
TEST_F(BehindAProxyTest, CaptchaAndResetLimiterSeeTheClient) {
  ASSERT_EQ(Register("alice").status, 201);
  setenv("TURNSTILE_SECRET", "s3cret", 1);
  json login = {{"username", "alice"}, {"password", "pw-alice"}, {"cf-turnstile-response", "t"}};
  EXPECT_EQ(PostFrom(kProxy, "203.0.113.3", "/api/v2/auth/login", login).status, 200);
  EXPECT_TRUE(captcha_->last().body.starts_with("remoteip=203.0.113.3&")) << captcha_->last().body;
  EXPECT_EQ(PostFrom(kStranger, "203.0.113.3", "/api/v2/auth/login", login).status, 200);
  EXPECT_TRUE(captcha_->last().body.starts_with("remoteip=127.0.0.2&")) << captcha_->last().body;
  unsetenv("TURNSTILE_SECRET");

  // Ten reset requests per client in the window, each for another address.
  int n = 0;
  auto forgot = [&](const std::string& peer, const std::string& forwarded) {
    json body = {{"tenant_id", tenant_a_}, {"email", "nobody" + std::to_string(n++) + "@example.com"}};
    return PostFrom(peer, forwarded, "/api/v2/auth/forgot-password", body).status;
  };
  for (int i = 0; i < 10; ++i) EXPECT_EQ(forgot(kProxy, "203.0.113.4"), 200) << i;
  EXPECT_EQ(forgot(kProxy, "203.0.113.4"), 429);
  EXPECT_EQ(forgot(kProxy, "203.0.113.5"), 200);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(forgot(kStranger, "203.0.113.1" + std::to_string(i)), 200) << i;
  EXPECT_EQ(forgot(kStranger, "203.0.113.99"), 429);
  EXPECT_EQ(forgot(kProxy, "203.0.113.10"), 200);
}

TEST_F(IdentityTest, CaptchaGuardsSignInAndRegistrationWhenConfigured) {
  ASSERT_EQ(Register("alice").status, 201) << "captcha off: no token needed";
  setenv("TURNSTILE_SECRET", "s3cret", 1);
  json body = {{"username", "alice"}, {"password", "pw-alice"}};
  auto none = Post("/api/v2/auth/login", body);
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, R"({"error":"captcha verification required"})");
  EXPECT_EQ(captcha_->requests(), 0) << "no token, no call";

  body["cf-turnstile-response"] = "widget-token";
  auto ok = Post("/api/v2/auth/login", body);
  EXPECT_EQ(ok.status, 200) << "the handler still reads the whole body: " << ok.body;
  EXPECT_NE(captcha_->last().body.find("response=widget-token&secret=s3cret"), std::string::npos);

  captcha_ok_ = false;
  EXPECT_EQ(Post("/api/v2/auth/login", body).status, 400);
  auto reg = Register("bob", {{"turnstileToken", "t"}});
  EXPECT_EQ(reg.status, 400);
  EXPECT_EQ(Call("POST", "/api/v2/auth/register", "not json").status, 400);
}

// The captcha guard reads the first MiB of a body and hands the handler
// that much; without captcha the handler reads the whole body.
TEST_F(IdentityTest, LongBodiesOnTheCaptchaRoutes) {
  ASSERT_EQ(Register("alice").status, 201);
  const std::string login = R"({"username":"alice","password":"pw-alice")";
  const std::string mib(size_t{1} << 20, ' ');

  // Captcha off: the whole body, its padding after the first MiB included.
  auto whole = Call("POST", "/api/v2/auth/login", login + R"(,"pad":")" + mib + mib + "\"}");
  EXPECT_EQ(whole.status, 200) << whole.body.substr(0, 200);

  setenv("TURNSTILE_SECRET", "s3cret", 1);
  // A complete object in the first MiB, blanks after it: verified, and the
  // handler reads the cut body.
  auto cut = Call("POST", "/api/v2/auth/login", login + R"(,"cf-turnstile-response":"t"})" + mib);
  EXPECT_EQ(cut.status, 200) << cut.body.substr(0, 200);
  EXPECT_EQ(captcha_->requests(), 1);
  // A token past the first MiB is never seen: the cut body is no JSON.
  auto late = Call("POST", "/api/v2/auth/register",
                   R"({"pad":")" + mib + R"(","username":"bob","email":"bob@example.com",)" +
                       R"("password":"pw-bob","cf-turnstile-response":"t"})");
  EXPECT_EQ(late.status, 400);
  EXPECT_EQ(late.body, R"({"error":"captcha verification required"})");
  EXPECT_EQ(captcha_->requests(), 1) << "no token, no call";
}

TEST_F(IdentityTest, AuditRowsForAdmittedRefusedAndAbandonedRequests) {
  ASSERT_EQ(Register("admin").status, 201);
  const std::string admin_id = Text("SELECT id::text FROM users WHERE username = 'admin'");
  const std::string admin = SignIn("admin");
  User(tenant_a_, "vic", "viewer");
  const std::string viewer = SignIn("vic");

  EXPECT_EQ(Call("GET", "/api/v2/devices?limit=1", "", Bearer(admin)).status, 200);
  EXPECT_EQ(Call("GET", "/api/v2/devices").status, 401);
  EXPECT_EQ(Call("GET", "/api/v2/users", "", Bearer(viewer)).status, 403);
  EXPECT_EQ(Call("GET", "/health").status, 200) << "outside the group: no row";

  // A request whose client has gone: its context is cancelled before the
  // chain runs, and the row is still written.
  {
    http::Request req;
    auto [gone, cancel] = WithCancel(Context::Background());
    cancel();
    req.ctx = gone;
    req.msg.method(bhttp::verb::post);
    req.msg.target("/api/v2/auth/logout");
    req.path = req.raw_path = "/api/v2/auth/logout";
    req.remote_ip = "192.0.2.7";
    http::Response res;
    server_->router().Serve(req, res);
    EXPECT_EQ(res.status, 204);
  }
  // A client that hangs up while its sign-in is still checked.
  {
    http::testing::RawConn conn(run_->port());
    ASSERT_TRUE(conn.ok());
    std::string body = R"({"username":"admin","password":"pw-admin"})";
    ASSERT_TRUE(conn.Send("POST /api/v2/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: "
                          "application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body));
  }

  // Registration, two sign-ins, the three calls of the group, the logout
  // and the abandoned sign-in.
  ASSERT_TRUE(WaitForAuditRows(8))
      << Text("SELECT string_agg(method || ' ' || path || ' ' || status_code, ', ') FROM audit_log_v2");
  auto rows = Sql("SELECT method, path, status_code, tenant_id::text, user_id::text, ip_addr "
                  "FROM audit_log_v2 ORDER BY created_at, path");
  std::map<std::string, std::vector<std::string>> by_call;
  for (int i = 0; i < rows.size(); ++i) {
    std::string key = std::string(rows.Value(i, 0)) + " " + std::string(rows.Value(i, 1)) + " " +
                      std::string(rows.Value(i, 2));
    by_call[key] = {std::string(rows.Value(i, 3)), std::string(rows.Value(i, 4)),
                    std::string(rows.Value(i, 5))};
  }
  ASSERT_TRUE(by_call.count("GET /api/v2/devices 200")) << rows.size();
  EXPECT_EQ(by_call["GET /api/v2/devices 200"][0], tenant_a_);
  EXPECT_EQ(by_call["GET /api/v2/devices 200"][1], admin_id);
  EXPECT_EQ(by_call["GET /api/v2/devices 200"][2], "127.0.0.1");
  ASSERT_TRUE(by_call.count("GET /api/v2/devices 401"));
  EXPECT_EQ(by_call["GET /api/v2/devices 401"][0], "") << "a refused token leaves no caller";
  ASSERT_TRUE(by_call.count("GET /api/v2/users 403"));
  EXPECT_EQ(by_call["GET /api/v2/users 403"][0], tenant_a_);
  ASSERT_TRUE(by_call.count("POST /api/v2/auth/logout 204"));
  EXPECT_EQ(by_call["POST /api/v2/auth/logout 204"][2], "192.0.2.7");
  EXPECT_EQ(Count("SELECT count(*) FROM audit_log_v2 WHERE path = '/api/v2/auth/login'"), 3);
  EXPECT_EQ(Count("SELECT count(*) FROM audit_log_v2 WHERE path = '/health'"), 0);

  // The admin reads the tenant's rows, newest first; rows without a tenant
  // never show.
  auto list = Call("GET", "/api/v2/audit-log?limit=2&from=bogus", "", Bearer(admin));
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(J(list).size(), 2u);
  EXPECT_GE(J(list)[0]["created_at"].get<std::string>(), J(list)[1]["created_at"].get<std::string>());
  auto all = J(Call("GET", "/api/v2/audit-log?limit=100000", "", Bearer(admin)));
  for (const auto& e : all) EXPECT_EQ(e["tenant_id"], tenant_a_);
  EXPECT_EQ(Call("GET", "/api/v2/audit-log", "", Bearer(viewer)).status, 403);
}

TEST_F(IdentityTest, UserAdministrationByAdminsOnly) {
  User(tenant_a_, "root", "admin");
  User(tenant_a_, "opal", "operator");
  User(tenant_a_, "vic", "viewer");
  const std::string theirs = User(tenant_b_, "stranger", "viewer");
  const std::string admin = SignIn("root"), op = SignIn("opal"), viewer = SignIn("vic");
  const std::string some = NewUUID();
  // The role table of the admin routes.
  struct Route {
    std::string method, target, body;
  } routes[] = {
      {"GET", "/api/v2/users", ""},
      {"POST", "/api/v2/users", R"({"username":"n","email":"n@example.com","password":"p"})"},
      {"GET", "/api/v2/users/" + some, ""},
      {"PUT", "/api/v2/users/" + some, "{}"},
      {"DELETE", "/api/v2/users/" + some, ""},
      {"GET", "/api/v2/audit-log", ""},
      {"POST", "/api/v2/auth/invite", ""},
  };
  for (const auto& r : routes) {
    for (const auto& [who, token] : {std::pair{"viewer", viewer}, std::pair{"operator", op}}) {
      auto got = Call(r.method, r.target, r.body, Bearer(token));
      EXPECT_EQ(got.status, 403) << who << " " << r.method << " " << r.target;
    }
    auto got = Call(r.method, r.target, r.body, Bearer(admin));
    EXPECT_NE(got.status, 403) << "admin " << r.method << " " << r.target << ": " << got.body;
  }

  auto made = Call("POST", "/api/v2/users",
                   R"({"username":"nina","email":"nina@example.com","password":"pw","role":"","role_id":"operator"})",
                   Bearer(admin));
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string nina = J(made)["user"]["id"];
  EXPECT_EQ(J(made)["user"]["role"], "operator");
  EXPECT_EQ(Call("POST", "/api/v2/users",
                 R"({"username":"nina","email":"nina@example.com","password":"pw"})", Bearer(admin))
                .status,
            409);
  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;
  } cases[] = {
      {"POST", "/api/v2/users", R"({"username":"x","email":"x@example.com","password":"p","role":"Admin"})",
       400, R"({"error":"invalid role — must be one of viewer, operator, admin"})"},
      {"POST", "/api/v2/users", R"({"username":"x","email":"x@example.com\n","password":"p"})", 400,
       R"({"error":"invalid email address"})"},
      {"GET", "/api/v2/users/" + theirs, "", 403, R"({"error":"access denied"})"},
      {"GET", "/api/v2/users/" + some, "", 404, R"({"error":"user not found"})"},
      {"GET", "/api/v2/users/not-a-uuid", "", 400, R"({"error":"invalid user id: must be a UUID"})"},
      {"PUT", "/api/v2/users/" + theirs, R"({"role":"admin"})", 404, R"({"error":"user not found"})"},
      {"PUT", "/api/v2/users/" + nina, R"({"role":""})", 400,
       R"({"error":"invalid role — must be one of viewer, operator, admin"})"},
      {"PUT", "/api/v2/users/" + nina, R"({"role_id":"admin","is_active":false})", 200, R"({"ok":true})"},
      {"PUT", "/api/v2/users/" + nina, R"({"is_active":"yes"})", 400, ""},
      {"DELETE", "/api/v2/users/" + nina, "", 200, R"({"ok":true})"},
      {"DELETE", "/api/v2/users/" + nina, "", 200, R"({"ok":true})"},
      {"DELETE", "/api/v2/users/" + theirs, "", 404, R"({"error":"user not found"})"},
  };
  for (const auto& c : cases) {
    auto got = Call(c.method, c.target, c.body, Bearer(admin));
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.target << " " << c.body << ": " << got.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(got.body, c.answer) << c.method << " " << c.target;
    }
  }
  auto read = J(Call("GET", "/api/v2/users/" + nina, "", Bearer(admin)))["user"];
  EXPECT_EQ(read["role"], "admin");
  EXPECT_EQ(read["is_active"], false);
  auto stranger = db::UserGetByID(*db_, ctx_, tenant_b_, theirs);
  ASSERT_TRUE(stranger);
  EXPECT_TRUE(stranger->is_active) << "untouched by the other tenant's admin";

  auto list = J(Call("GET", "/api/v2/users", "", Bearer(admin)))["users"];
  ASSERT_EQ(list.size(), 5u) << "root, opal, vic, n and nina";
  EXPECT_EQ(list[0]["username"], "root");
  EXPECT_FALSE(list[0].contains("last_login"));

  const std::string empty_admin = *GenerateToken(NewUUID(), NewTenant("empty"), "admin",
                                                 kAccessTokenLifetime, kJWT);
  EXPECT_EQ(Call("GET", "/api/v2/users", "", Bearer(empty_admin)).body, R"({"users":[]})");
}

}  // namespace
}  // namespace bc::control
