// The token, role and /api guards, alone and as bound by the route table.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "control/api/tenant.h"
#include "control/auth/api_guard.h"
#include "control/auth/guards.h"
#include "control/auth/tokens.h"
#include "crypto/mac.h"
#include "control/server.h"
#include "control/testing/serve.h"
#include "http/testing/http_client.h"

namespace bc::control {
namespace {

using http::testing::Fetch;
using http::testing::Headers;

const std::string kJWT(40, 'j');
const std::string kSecret(40, 'c');

std::string Token(const std::string& role, const std::string& typ = "access",
                  std::chrono::seconds life = kAccessTokenLifetime, const std::string& key = kJWT) {
  return *GenerateTypedToken("user-1", "tenant-1", role, typ, life, key);
}

// A token with any payload, signed with the guard's key.
std::string Signed(const std::string& payload) {
  std::string input = Base64URLEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + Base64URLEncode(payload);
  return input + "." + Base64URLEncode(crypto::HmacSha256(kJWT, input));
}

// Answers what the guards left in the request context.
void Context(http::Request& req, http::Response& res) {
  nlohmann::json j;
  for (const char* k : {"userID", "tenantID", "role", "authScope", "apiKeySensorID"}) {
    if (auto v = req.Value(k)) j[k] = *v;
  }
  j["X-Tenant-ID"] = req.Header("X-Tenant-ID");
  res.JSON(200, j);
}

TEST(TokenGuard, Table) {
  http::Router r;
  r.Root().GET("/signed", {RequireJWT(kJWT)}, Context);
  r.Root().GET("/socket", {RequireJWT(kJWT, QueryToken::kAccepted)}, Context);
  r.Root().GET("/admin", {RequireJWT(kJWT), RequireRole({kRoleAdmin})}, Context);
  r.Root().GET("/role-only", {RequireRole({kRoleAdmin, kRoleOperator})}, Context);
  http::testing::ServeRouter s(r);
  const std::string missing = R"({"error":"missing or malformed Authorization header"})";
  const std::string invalid = R"({"error":"invalid or expired token"})";
  const std::string admin = Token("admin");
  struct Case {
    std::string name, target;
    Headers headers;
    int status;
    std::string body;  // exact, or "" to skip
  } cases[] = {
      {"no token", "/signed", {}, 401, missing},
      {"bearer header", "/signed", {{"Authorization", "Bearer " + admin}}, 200, ""},
      {"cookie", "/signed", {{"Cookie", "a=b; brindlecot_token=" + admin}}, 200, ""},
      {"query refused", "/signed?token=" + admin, {}, 401, missing},
      {"query where accepted", "/socket?token=" + admin, {}, 200, ""},
      {"header before query", "/socket?token=" + admin, {{"Authorization", "Bearer x"}}, 401, invalid},
      // Header values lose trailing blanks in parsing, so a bare "Bearer "
      // arrives as "Bearer" and does not count as the prefix.
      {"bearer header beats a valid cookie", "/signed",
       {{"Authorization", "Bearer x"}, {"Cookie", "brindlecot_token=" + admin}}, 401, invalid},
      {"small b is ignored, cookie used", "/signed",
       {{"Authorization", "bearer junk"}, {"Cookie", "brindlecot_token=" + admin}}, 200, ""},
      {"other scheme is ignored", "/signed", {{"Authorization", "Basic abc"}}, 401, missing},
      {"garbage token", "/signed", {{"Authorization", "Bearer not.a.token"}}, 401, invalid},
      {"other key", "/signed", {{"Authorization", "Bearer " + Token("admin", "access", kAccessTokenLifetime, "k")}},
       401, invalid},
      {"expired", "/signed", {{"Authorization", "Bearer " + Token("admin", "access", std::chrono::seconds(-1))}},
       401, invalid},
      {"refresh token refused", "/signed", {{"Authorization", "Bearer " + Token("admin", "refresh")}}, 401,
       invalid},
      // Only the kind "access", exactly, opens a guarded route.
      {"token without kind refused", "/signed", {{"Authorization", "Bearer " + Token("admin", "")}}, 401,
       invalid},
      {"refresh in another case refused", "/signed",
       {{"Authorization", "Bearer " + Token("admin", "Refresh")}}, 401, invalid},
      {"access in another case refused", "/signed",
       {{"Authorization", "Bearer " + Token("admin", "ACCESS")}}, 401, invalid},
      {"a repeated kind is no access token", "/signed",
       {{"Authorization", "Bearer " + Signed(R"({"user_id":"u","tenant_id":"t","role":"admin",)"
                                             R"("typ":"refresh","typ":"access","exp":4000000000})")}},
       401, invalid},
      {"admin on admin route", "/admin", {{"Authorization", "Bearer " + admin}}, 200, ""},
      {"operator on admin route", "/admin", {{"Authorization", "Bearer " + Token("operator")}}, 403,
       R"({"error":"insufficient permissions"})"},
      {"role compared exactly", "/admin", {{"Authorization", "Bearer " + Token("Admin")}}, 403, ""},
      {"empty role passes token-only", "/signed", {{"Authorization", "Bearer " + Token("")}}, 200, ""},
      {"empty role fails the role guard", "/admin", {{"Authorization", "Bearer " + Token("")}}, 403, ""},
      {"no role in context", "/role-only", {}, 401, R"({"error":"no role in context"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Fetch(s.port(), "GET", c.target, c.headers);
    EXPECT_EQ(got.status, c.status) << got.body;
    if (!c.body.empty()) {
      EXPECT_EQ(got.body, c.body);
    }
  }
  // The token's identity lands in the context and a client's tenant header is gone.
  auto got = Fetch(s.port(), "GET", "/signed",
                   {{"Authorization", "Bearer " + Token("viewer")}, {"X-Tenant-ID", "other-tenant"}});
  auto j = nlohmann::json::parse(got.body);
  EXPECT_EQ(j["userID"], "user-1");
  EXPECT_EQ(j["tenantID"], "tenant-1");
  EXPECT_EQ(j["role"], "viewer");
  EXPECT_EQ(j["X-Tenant-ID"], "");
}

TEST(TenantFunctions, HeaderThenContext) {
  http::Router r;
  auto header = [](http::Request& req, http::Response& res) {
    auto [t, ok] = MustTenantFromHeader(req, res);
    if (ok) res.Text(200, "text/plain", t);
  };
  auto context = [](http::Request& req, http::Response& res) {
    auto [t, ok] = MustTenantFromContext(req, res);
    if (ok) res.Text(200, "text/plain", t);
  };
  auto set_ctx = [](http::Request& req, http::Response&, http::Next next) {
    req.SetValue("tenantID", "from-ctx");
    next();
  };
  r.Root().GET("/h", header);
  r.Root().GET("/hc", {set_ctx}, header);
  r.Root().GET("/c", {set_ctx}, context);
  r.Root().GET("/c0", context);
  http::testing::ServeRouter s(r);
  const std::string none = R"({"error":"tenant not identified"})";
  EXPECT_EQ(Fetch(s.port(), "GET", "/h").body, none);
  EXPECT_EQ(Fetch(s.port(), "GET", "/h", {{"X-Tenant-ID", "hdr"}}).body, "hdr");
  EXPECT_EQ(Fetch(s.port(), "GET", "/hc").body, "from-ctx");
  EXPECT_EQ(Fetch(s.port(), "GET", "/hc", {{"X-Tenant-ID", "hdr"}}).body, "hdr");
  EXPECT_EQ(Fetch(s.port(), "GET", "/c", {{"X-Tenant-ID", "hdr"}}).body, "from-ctx");
  auto r401 = Fetch(s.port(), "GET", "/c0", {{"X-Tenant-ID", "hdr"}});
  EXPECT_EQ(r401.status, 401);
  EXPECT_EQ(r401.body, none);
}

TEST(HashKey, Digest) {
  EXPECT_EQ(HashKey(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HashKey("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The route table as bound in the Server; no store, so only what the guards
// and the frame decide is visible (admitted requests reach a handler).
class RouteTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("TURNSTILE_SECRET");
    auto s = Server::New(nullptr, kSecret, kJWT);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
    ASSERT_TRUE(server_->RegisterSSO().has_value());
    run_ = std::make_unique<testing::RunServer>(*server_);
    ASSERT_NE(run_->port(), 0);
  }
  void TearDown() override {
    run_.reset();
    server_.reset();
  }
  http::testing::Reply Call(const std::string& method, const std::string& target, const std::string& role = "",
                      Headers extra = {}) {
    if (!role.empty()) extra.emplace_back("Authorization", "Bearer " + Token(role));
    return Fetch(run_->port(), method, target, extra);
  }
  std::unique_ptr<Server> server_;
  std::unique_ptr<testing::RunServer> run_;
};

TEST_F(RouteTableTest, GuardsAndRoles) {
  const std::string id = "6f1c0a52-8d57-4bb0-9c2a-7f1e2d3c4b5a";
  const std::string not_impl = R"({"error":"not implemented"})";
  const std::string not_found = R"({"error":"not found"})";
  // Answers of real handlers behind the guards: the guard let the call in,
  // and the handler refused the test's tokens (whose tenant is no UUID) or
  // found no tenant for the control secret.
  const std::string bad_tenant = R"({"error":"invalid tenant id: must be a UUID"})";
  const std::string no_tenant = R"({"error":"tenant not identified"})";
  struct Case {
    std::string method, target, role;
    Headers headers;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/api/v2/config", "", {}, 200, R"({"captcha":{"enabled":false,"provider":"turnstile"},"map":{"attribution":"© OpenStreetMap contributors","tile_url":"https://{s}.tile.openstreetmap.org/{z}/{x}/{y}.png"}})"},
      {"GET", "/health", "", {}, 200, R"({"db":false,"status":"degraded"})"},
      {"GET", "/api/health", "", {}, 200, ""},
      {"GET", "/api/v2/health", "", {}, 200, ""},
      {"GET", "/metrics", "", {}, 200, ""},
      // Roles per route.
      {"POST", "/api/v2/devices", "viewer", {}, 403, R"({"error":"insufficient permissions"})"},
      {"POST", "/api/v2/devices", "operator", {}, 400, bad_tenant},
      {"DELETE", "/api/v2/devices/" + id, "operator", {}, 403, ""},
      {"DELETE", "/api/v2/devices/" + id, "admin", {}, 400, bad_tenant},
      {"GET", "/api/v2/devices", "viewer", {}, 400, bad_tenant},
      {"GET", "/api/v2/discovery/suggest-subnet", "viewer", {}, 403, ""},
      {"POST", "/api/v2/discovery/scan", "viewer", {}, 403, ""},
      {"GET", "/api/v2/discovery/jobs/" + id, "operator", {}, 404, R"({"error":"job not found"})"},
      {"POST", "/api/v2/sensor-keys", "operator", {}, 403, ""},
      {"POST", "/api/v2/auth/invite", "operator", {}, 403, ""},
      {"GET", "/api/v2/auth/me", "viewer", {}, 400, bad_tenant},
      {"GET", "/api/v2/auth/me", "", {}, 401, R"({"error":"missing or malformed Authorization header"})"},
      // Token-only routes take any role, even an unknown one.
      {"POST", "/api/v2/push/subscribe", "nobody", {}, 400, ""},  // the binder: no body
      // (The websocket handler answers a plain GET 400.)
      {"GET", "/api/v2/ws", "viewer", {}, 400, ""},
      {"GET", "/api/v2/ws?token=" + Token("viewer"), "", {}, 400, ""},
      // Open routes of the group and outside it.
      {"GET", "/api/v2/push/vapid-public-key", "", {}, 503, R"({"error":"push not configured"})"},
      {"POST", "/api/v2/auth/login", "", {}, 400, R"({"error":"invalid request body: EOF"})"},
      {"POST", "/api/v2/auth/refresh", "", {}, 400, ""},
      {"GET", "/api/v2/auth/me?token=" + Token("viewer"), "", {}, 401,
       R"({"error":"missing or malformed Authorization header"})"},
      {"POST", "/api/v2/sensors/" + id + "/push", "", {}, 401, R"({"error":"missing ingest token"})"},
      // Not in the table.
      {"GET", "/api/v2/sensors/" + id, "admin", {}, 404, not_found},
      {"PUT", "/api/v2/sensors/" + id, "admin", {}, 404, not_found},
      {"POST", "/api/v2/auth/ldap/login", "", {}, 404, not_found},
      {"GET", "/api/v2/status", "", {{"X-Control-Secret", kSecret}}, 401, ""},
      // Trailing slashes.
      {"GET", "/api/v2/devices/", "", {}, 301, ""},
      {"POST", "/api/v2/devices/", "", {}, 307, ""},
      // The /api guard.
      {"GET", "/api/devices", "", {}, 401, R"({"error":"unauthorized"})"},
      {"GET", "/api/devices", "", {{"X-Control-Secret", kSecret}}, 401, no_tenant},
      {"GET", "/api/v1/metrics/" + id, "", {{"X-Control-Secret", kSecret}}, 401, no_tenant},
      {"GET", "/api/devices", "", {{"X-Control-Secret", kSecret.substr(1)}}, 401, R"({"error":"unauthorized"})"},
      {"GET", "/api/devices", "", {{"X-Control-Secret", kSecret.substr(0, 39) + "x"}}, 401, ""},
      {"GET", "/api/devices", "", {{"X-API-Key", "abc"}}, 401, R"({"error":"invalid API key"})"},
      {"POST", "/api/alerts/" + id + "/ack", "", {{"X-Control-Secret", kSecret}}, 401, no_tenant},
      // A bearer token is not a credential of the /api group.
      {"GET", "/api/devices", "admin", {}, 401, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " as " + c.role);
    auto r = Call(c.method, c.target, c.role, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body << r.error;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    if (c.status != 301 && c.status != 307) {
      EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
    } else {
      EXPECT_EQ(r.Header("x-content-type-options"), "");
    }
  }
}

TEST_F(RouteTableTest, AppConfigReadsTheEnvironmentPerRequest) {
  setenv("TURNSTILE_SECRET", "s", 1);
  unsetenv("TURNSTILE_SITEKEY");
  auto a = Call("GET", "/api/v2/config");
  setenv("TURNSTILE_SITEKEY", "site-key-1", 1);
  auto b = Call("GET", "/api/v2/config");
  unsetenv("TURNSTILE_SECRET");
  auto c = Call("GET", "/api/v2/config");
  unsetenv("TURNSTILE_SITEKEY");
  EXPECT_EQ(a.body, R"({"captcha":{"enabled":true,"provider":"turnstile","sitekey":"7kQm2Rz9Lp4Wx8Nc6Vb3Hd5F"},"map":{"attribution":"© OpenStreetMap contributors","tile_url":"https://{s}.tile.openstreetmap.org/{z}/{x}/{y}.png"}})");
  EXPECT_EQ(b.body, R"({"captcha":{"enabled":true,"provider":"turnstile","sitekey":"site-key-1"},"map":{"attribution":"© OpenStreetMap contributors","tile_url":"https://{s}.tile.openstreetmap.org/{z}/{x}/{y}.png"}})");
  EXPECT_EQ(c.body, R"({"captcha":{"enabled":false,"provider":"turnstile"},"map":{"attribution":"© OpenStreetMap contributors","tile_url":"https://{s}.tile.openstreetmap.org/{z}/{x}/{y}.png"}})");
  EXPECT_EQ(a.Header("content-type"), "application/json; charset=utf-8");
}

TEST_F(RouteTableTest, AppConfigNamesTheConfiguredMapTiles) {
  setenv("BRINDLECOT_MAP_TILE_URL", "http://127.0.0.1:56810/{z}/{x}/{y}.png", 1);
  setenv("BRINDLECOT_MAP_ATTRIBUTION", "Tiles <b>\"local\"</b>", 1);
  auto r = Call("GET", "/api/v2/config");
  unsetenv("BRINDLECOT_MAP_TILE_URL");
  unsetenv("BRINDLECOT_MAP_ATTRIBUTION");
  EXPECT_EQ(r.body, R"({"captcha":{"enabled":false,"provider":"turnstile"},"map":{"attribution":"Tiles <b>\"local\"</b>","tile_url":"http://127.0.0.1:56810/{z}/{x}/{y}.png"}})");
}

TEST_F(RouteTableTest, MetricsExposition) {
  auto r = Call("GET", "/metrics");
  EXPECT_EQ(r.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(r.body.find("# TYPE brindlecot_active_checks_total gauge\nbrindlecot_active_checks_total 0\n"),
            std::string::npos);
}

TEST(RouteTable, EveryRowOnce) {
  auto s = Server::New(nullptr, kSecret, kJWT);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ((*s)->router().routes().size(), 121u);
  (*s)->SetLDAPConfig(LDAPConfig{});
  ASSERT_TRUE((*s)->RegisterSSO().has_value());
  EXPECT_EQ((*s)->router().routes().size(), 122u);
}

TEST(Server, ShutdownBeforeStartIsNoError) {
  auto s = Server::New(nullptr, kSecret, kJWT);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE((*s)->Shutdown(bc::Context::Background()).has_value());
  EXPECT_TRUE((*s)->Start("127.0.0.1:0").has_value());  // returns at once
}

TEST(Server, MissingDashboardStopsConstruction) {
  ServerOptions o;
  o.dashboard_files = {{"web/dist/index.html", "x"}};
  auto s = Server::New(nullptr, kSecret, kJWT, o);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(),
            "brindlecot-control: failed to sub web/dist embed: open dashboard/dist: file does not exist");
}

}  // namespace
}  // namespace bc::control
