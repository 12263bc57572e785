// The control program itself: its settings checks, its start and its
// ordered shutdown, run as a child process.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/strings.h"
#include "base/uuid.h"
#include "control/auth/tokens.h"
#include "crypto/mac.h"
#include "db/filetree.h"
#include "db/migrate.h"
#include "db/testing/testdb.h"
#include "db/testing/upgrade_load.h"
#include "http/testing/http_client.h"
#include "testing/free_port.h"
#include "testing/oidc_provider.h"
#include "testing/saml_idp.h"

namespace bc::control {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

const std::string k32(32, 'k');

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The log lines without their date and time.
std::vector<std::string> LogLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > 20 && line[4] == '/' && line[7] == '/' && line[19] == ' ') line = line.substr(20);
    out.push_back(line);
  }
  return out;
}

class Child {
 public:
  Child(const Env& env, std::vector<std::string> args = {}) {
    dir_ = std::filesystem::temp_directory_path() / ("bc-control-" + NewUUID());
    std::filesystem::create_directories(dir_);
    std::vector<std::string> envs;
    envs.push_back("PATH=/usr/bin:/bin");
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = BC_CONTROL_BINARY;
    std::vector<std::string> argv_s{bin};
    for (auto& a : args) argv_s.push_back(a);
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // The exit status, or -1 when the child has not ended within `timeout`.
  int Wait(std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }
  bool WaitForLog(const std::string& needle, std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Err().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  std::string Err() const { return ReadFile((dir_ / "err").string()); }
  std::string Out() const { return ReadFile((dir_ / "out").string()); }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

using ::bc::testing::FreePort;

// Expects `want` to appear in `lines` in this order.
void ExpectInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
  size_t at = 0;
  for (const auto& w : want) {
    while (at < lines.size() && lines[at].find(w) == std::string::npos) ++at;
    ASSERT_LT(at, lines.size()) << "missing or out of order: " << w;
    ++at;
  }
}

TEST(ControlProgram, CommandLine) {
  {
    Child c({}, {"-version"});
    EXPECT_EQ(c.Wait(), 0);
    EXPECT_EQ(c.Out(), "brindlecot-control version 0.2.3\n");
  }
  {
    Child c({}, {"--version", "positional"});
    EXPECT_EQ(c.Wait(), 0);
  }
  {
    Child c({}, {"-bogus"});
    EXPECT_EQ(c.Wait(), 2);
    EXPECT_NE(c.Err().find("flag provided but not defined: -bogus"), std::string::npos);
    EXPECT_NE(c.Err().find("print version and exit"), std::string::npos);
  }
}

TEST(ControlProgram, EnvironmentTable) {
  const std::string db = "postgres://brindlecot@127.0.0.1:1/none?sslmode=disable&connect_timeout=2";
  const std::string e16(16, '\0');
  std::string multibyte;
  for (int i = 0; i < 16; ++i) multibyte += "\xc3\xa9";  // 16 characters, 32 bytes
  struct Case {
    std::string name;
    Env env;
    std::string message;  // the last line, exactly; a prefix when it ends with "…"
  } cases[] = {
      {"nothing set", {}, "control: DATABASE_URL environment variable is required"},
      {"database before secrets", {{"CONTROL_SECRET", "x"}}, "control: DATABASE_URL environment variable is required"},
      {"no control secret", {{"DATABASE_URL", db}}, "control: CONTROL_SECRET environment variable is required"},
      {"short control secret",
       {{"DATABASE_URL", db}, {"CONTROL_SECRET", std::string(31, 'c')}},
       "control: CONTROL_SECRET must be at least 32 bytes (got 31) — generate with: openssl rand -hex 32"},
      {"no jwt secret", {{"DATABASE_URL", db}, {"CONTROL_SECRET", k32}},
       "control: JWT_SECRET environment variable is required"},
      {"short jwt secret", {{"DATABASE_URL", db}, {"CONTROL_SECRET", k32}, {"JWT_SECRET", "abcde"}},
       "control: JWT_SECRET must be at least 32 bytes (got 5) — generate with: openssl rand -hex 32"},
      {"secrets before the key", {{"DATABASE_URL", db}, {"JWT_SECRET", k32}, {"BRINDLECOT_ENCRYPTION_KEY", "x"}},
       "control: CONTROL_SECRET environment variable is required"},
      {"no key", {{"DATABASE_URL", db}, {"CONTROL_SECRET", k32}, {"JWT_SECRET", k32}},
       "control: BRINDLECOT_ENCRYPTION_KEY must be exactly 32 ASCII bytes (got 0)"},
      {"key of 31",
       {{"DATABASE_URL", db}, {"CONTROL_SECRET", k32}, {"JWT_SECRET", k32}, {"BRINDLECOT_ENCRYPTION_KEY", std::string(31, 'e')}},
       "control: BRINDLECOT_ENCRYPTION_KEY must be exactly 32 ASCII bytes (got 31)"},
      {"key of 33",
       {{"DATABASE_URL", db}, {"CONTROL_SECRET", k32}, {"JWT_SECRET", k32}, {"BRINDLECOT_ENCRYPTION_KEY", std::string(33, 'e')}},
       "control: BRINDLECOT_ENCRYPTION_KEY must be exactly 32 ASCII bytes (got 33)"},
      {"multibyte key counts bytes",
       {{"DATABASE_URL", db}, {"CONTROL_SECRET", k32}, {"JWT_SECRET", k32}, {"BRINDLECOT_ENCRYPTION_KEY", multibyte + "a"}},
       "control: BRINDLECOT_ENCRYPTION_KEY must be exactly 32 ASCII bytes (got 33)"},
      {"database unreachable",
       {{"DATABASE_URL", db}, {"CONTROL_SECRET", k32}, {"JWT_SECRET", k32}, {"BRINDLECOT_ENCRYPTION_KEY", multibyte}},
       "control: db connect: …"},
      // Checked before the database is reached.
      {"malformed trusted proxy",
       {{"DATABASE_URL", db}, {"CONTROL_SECRET", k32}, {"JWT_SECRET", k32}, {"BRINDLECOT_ENCRYPTION_KEY", k32},
        {"BRINDLECOT_TRUSTED_PROXIES", "10.0.0.0/8, proxy.internal"}},
       "control: BRINDLECOT_TRUSTED_PROXIES: invalid entry \"proxy.internal\" (want an IP address or a CIDR range)"},
      {"trusted proxy range too long",
       {{"DATABASE_URL", db}, {"CONTROL_SECRET", k32}, {"JWT_SECRET", k32}, {"BRINDLECOT_ENCRYPTION_KEY", k32},
        {"BRINDLECOT_TRUSTED_PROXIES", "fd00::/129"}},
       "control: BRINDLECOT_TRUSTED_PROXIES: invalid entry \"fd00::/129\" (want an IP address or a CIDR range)"},
      {"well-formed trusted proxies",
       {{"DATABASE_URL", db}, {"CONTROL_SECRET", k32}, {"JWT_SECRET", k32}, {"BRINDLECOT_ENCRYPTION_KEY", k32},
        {"BRINDLECOT_TRUSTED_PROXIES", " 10.0.0.0/8 , ::1 "}},
       "control: db connect: …"},
      {"database text unreadable",
       {{"DATABASE_URL", "postgres://%zz"}, {"CONTROL_SECRET", k32}, {"JWT_SECRET", k32}, {"BRINDLECOT_ENCRYPTION_KEY", k32}},
       "control: db connect: …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child child(c.env);
    EXPECT_EQ(child.Wait(), 1);
    auto lines = LogLines(child.Err());
    ASSERT_FALSE(lines.empty());
    const std::string& last = lines.back();
    if (c.message.size() > 3 && c.message.substr(c.message.size() - 3) == "…") {
      // The cause may span lines (libpq's messages do).
      std::string prefix = c.message.substr(0, c.message.size() - 3);
      bool found = false;
      for (const auto& l : lines) found = found || l.rfind(prefix, 0) == 0;
      EXPECT_TRUE(found) << child.Err();
    } else {
      EXPECT_EQ(last, c.message);
    }
  }
}

class ControlProgramPg : public ::testing::Test {
 protected:
  void SetUp() override { BC_REQUIRE_DB(tdb_); }
  Env BaseEnv(uint16_t port) {
    return {{"DATABASE_URL", tdb_.url()},
            {"CONTROL_SECRET", k32},
            {"JWT_SECRET", k32},
            {"BRINDLECOT_ENCRYPTION_KEY", k32},
            {"HTTP_LISTEN", "127.0.0.1:" + std::to_string(port)},
            {"BRINDLECOT_RPC_PORT", "127.0.0.1:" + std::to_string(FreePort())}};
  }
  db::testing::TestDatabase tdb_;
};

TEST_F(ControlProgramPg, StartServeAndOrderedShutdown) {
  uint16_t port = FreePort();
  Env env = BaseEnv(port);
  env["BRINDLECOT_AUTO_MIGRATE"] = "FALSE";
  env["BRINDLECOT_NATS_URL"] = "nats://user:hunter2@127.0.0.1:4222";
  env["GOSSIP_ADDR"] = "127.0.0.1:0";
  env["SENSOR_NODE_ID"] = "node-7";
  env["GOSSIP_SEEDS"] = " 127.0.0.1:7001 ,, 127.0.0.1:7002 ,";
  env["LDAP_HOST"] = "ldap.example.test";
  env["LDAP_USE_TLS"] = "TRUE";
  Child c(env);
  ASSERT_TRUE(c.WaitForLog("control: starting HTTP server")) << c.Err();
  http::testing::Reply health;
  for (int i = 0; i < 200 && health.status == 0; ++i) {
    health = http::testing::Fetch(port, "GET", "/health", {}, {}, 1s);
    if (health.status == 0) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(health.status, 200);
  // LDAP configured: its sign-in route exists (and refuses an empty body).
  EXPECT_EQ(http::testing::Fetch(port, "POST", "/api/v2/auth/ldap/login").status, 400);
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0);
  std::string err = c.Err();
  EXPECT_EQ(err.find("hunter2"), std::string::npos);
  EXPECT_EQ(err.find("shutdown error"), std::string::npos);
  ExpectInOrder(LogLines(err), {
      "control: connecting to database",
      "control: database connection established",
      "control: BRINDLECOT_AUTO_MIGRATE=false — skipping migration step",
      "control: LDAP SSO enabled (host=ldap.example.test port=636 tls=true)",
      "control: OIDC_ISSUER_URL not set — OIDC SSO disabled",
      "control: BRINDLECOT_SAML_IDP_METADATA_URL not set — SAML SSO disabled",
      "control: NATS consumer configured for nats://user:xxxxx@127.0.0.1:4222",
      "control: gossip node started (addr=127.0.0.1:0 node=node-7 seeds=[127.0.0.1:7001 127.0.0.1:7002])",
      "control: starting HTTP server on 127.0.0.1:" + std::to_string(port) + " (management reserved :28091)",
      "control: received signal terminated, shutting down gracefully",
      "control: shutdown complete",
  });
  EXPECT_EQ(err.find("applying schema migrations"), std::string::npos);
}

TEST_F(ControlProgramPg, InterruptWithDefaultsAndMigrations) {
  uint16_t port = FreePort();
  Child c(BaseEnv(port));
  ASSERT_TRUE(c.WaitForLog("control: starting HTTP server")) << c.Err();
  c.Signal(SIGINT);
  EXPECT_EQ(c.Wait(), 0);
  auto lines = LogLines(c.Err());
  ExpectInOrder(lines, {"control: applying schema migrations", "control: schema migrations applied",
                        "control: LDAP_HOST not set — LDAP SSO disabled",
                        "control: BRINDLECOT_NATS_URL not set — NATS consumer disabled",
                        "control: received signal interrupt, shutting down gracefully",
                        "control: shutdown complete"});
  EXPECT_EQ(c.Err().find("gossip"), std::string::npos);
}

TEST_F(ControlProgramPg, ListenFailureIsAnOrderlyShutdown) {
  for (std::string addr : {std::string("abc"), std::string("taken")}) {
    SCOPED_TRACE(addr);
    int holder = -1;
    Env env = BaseEnv(0);
    if (addr == "taken") {
      holder = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ::listen(holder, 1);
      socklen_t len = sizeof a;
      ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
      env["HTTP_LISTEN"] = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    } else {
      env["HTTP_LISTEN"] = addr;
    }
    Child c(env);
    EXPECT_EQ(c.Wait(), 0);
    if (holder >= 0) ::close(holder);
    ExpectInOrder(LogLines(c.Err()), {"control: server error: listen tcp ", "control: shutdown complete"});
  }
}

TEST_F(ControlProgramPg, ConfiguredSignOnThatCannotBeSetUpStopsStartUp) {
  Env env = BaseEnv(FreePort());
  env["OIDC_ISSUER_URL"] = "http://127.0.0.1:1/issuer";
  Child c(env);
  EXPECT_EQ(c.Wait(), 1);
  EXPECT_EQ(LogLines(c.Err()).back().rfind("control: OIDC provider init failed: ", 0), 0u) << c.Err();
}

TEST_F(ControlProgramPg, ConfiguredSignOnMethodsStartAndServe) {
  bc::testing::OIDCProvider oidc;
  START_OIDC_PROVIDER(oidc);
  bc::testing::SAMLIdP idp;
  START_SAML_IDP(idp);
  uint16_t port = FreePort();
  Env env = BaseEnv(port);
  env["OIDC_ISSUER_URL"] = oidc.issuer();
  env["OIDC_CLIENT_ID"] = oidc.options().client_id;
  env["OIDC_CLIENT_SECRET"] = oidc.options().client_secret;
  env["OIDC_REDIRECT_URL"] = oidc.options().redirect_uri;
  env["BRINDLECOT_SAML_IDP_METADATA_URL"] = idp.metadata_url();
  env["BRINDLECOT_SAML_ACS_URL"] = "http://127.0.0.1:" + std::to_string(port) + "/api/v2/auth/saml/acs";
  Child c(env);
  ASSERT_TRUE(c.WaitForLog("control: starting HTTP server")) << c.Err();
  http::testing::Reply login;
  for (int i = 0; i < 200 && login.status == 0; ++i) {
    login = http::testing::Fetch(port, "GET", "/api/v2/auth/oidc/login", {}, {}, 1s);
    if (login.status == 0) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(login.status, 302);
  EXPECT_EQ(login.Header("location").rfind(oidc.issuer() + "/authorize?", 0), 0u);
  EXPECT_EQ(http::testing::Fetch(port, "GET", "/api/v2/auth/saml/metadata").status, 200);
  EXPECT_EQ(http::testing::Fetch(port, "GET", "/api/v2/auth/saml/login").status, 302);
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0);
  ExpectInOrder(LogLines(c.Err()), {
      "control: OIDC SSO enabled (issuer=" + oidc.issuer() + ")",
      "control: SAML SSO enabled (idp_metadata=" + idp.metadata_url() + " entity_id=)",
  });
  EXPECT_EQ(c.Err().find(oidc.options().client_secret), std::string::npos);
}

TEST_F(ControlProgramPg, DatabaseGoneMidRunGivesErrorsNotAHang) {
  uint16_t port = FreePort();
  Child c(BaseEnv(port));
  ASSERT_TRUE(c.WaitForLog("control: starting HTTP server")) << c.Err();
  // Listening begins once the alert engine has reloaded its open alerts.
  http::testing::Reply up;
  for (int i = 0; i < 200 && up.status == 0; ++i) {
    up = http::testing::Fetch(port, "GET", "/health", {}, {}, 1s);
    if (up.status == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(up.status, 200) << c.Err();
  auto admin = db::DB::New(Context::Background(), Getenv("BRINDLECOT_TEST_DATABASE_URL"));
  ASSERT_TRUE(admin.has_value());
  ASSERT_TRUE((*admin)->pool().Exec(Context::Background(), "DROP DATABASE " + tdb_.name() + " WITH (FORCE)"));
  auto t0 = std::chrono::steady_clock::now();
  auto health = http::testing::Fetch(port, "GET", "/health", {}, {}, 15s);
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"db":false,"status":"degraded"})");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0);
}

// What hostile or careless clients sent to the first builds, each of which
// ended the process or left part of a write behind: the program stays up and
// answering through all of them, and nothing of a refused request is stored.
TEST_F(ControlProgramPg, HostileRequestsLeaveItUpAndNothingHalfWritten) {
  uint16_t port = FreePort();
  auto db = tdb_.Open();
  ASSERT_TRUE(db);
  const Context ctx = Context::Background();
  auto one = [&](const std::string& sql) {
    auto r = db->pool().Query(ctx, sql);
    return r && r->size() > 0 ? std::string(r->Value(0, 0)) : std::string("?");
  };
  Child c(BaseEnv(port));
  ASSERT_TRUE(c.WaitForLog("control: starting HTTP server")) << c.Err();
  http::testing::Reply health;
  for (int i = 0; i < 2000 && health.status != 200; ++i) {
    health = http::testing::Fetch(port, "GET", "/api/v2/health", {}, {}, 1s);
    if (health.status != 200) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(health.status, 200);

  const std::string tenant = one("INSERT INTO tenants (name, slug) VALUES ('t', 't') RETURNING id");
  const std::string user =
      one("INSERT INTO users (tenant_id, username, role) VALUES ('" + tenant + "', 'u', 'admin') RETURNING id");
  auto token = [&](std::string_view typ) {
    return "Bearer " + *GenerateTypedToken(user, tenant, "admin", typ, kAccessTokenLifetime, k32);
  };
  const http::testing::Headers admin{{"Authorization", token("access")}};
  auto made = http::testing::Fetch(port, "POST", "/api/v2/devices", admin, R"({"name":"d","address":"10.0.0.1"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string device = *ParseUUID(made.body.substr(7, 36));
  auto counts = [&] {
    return one("SELECT (SELECT count(*) FROM device_groups) || ' ' || (SELECT count(*) FROM sensors) "
               "|| ' ' || (SELECT count(*) FROM metrics) || ' ' || (SELECT count(*) FROM devices)");
  };
  const std::string before = counts();
  ASSERT_EQ(before, "0 0 0 1");

  // A header value too long for one field: 431 and the connection closed.
  {
    http::testing::RawConn conn(port);
    ASSERT_TRUE(conn.Send("GET /api/v2/health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') +
                          "\r\n\r\n"));
    std::string got = conn.ReadAll(20s);
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 431") << got.substr(0, 60);
  }

  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const std::string sensors = "/api/v2/devices/" + device + "/sensors";
  const std::string refresh_token = token("Refresh");
  // The kind named twice, "access" last.
  const std::string signing_input =
      Base64URLEncode(R"({"alg":"HS256","typ":"JWT"})") + "." +
      Base64URLEncode(R"({"user_id":")" + user + R"(","tenant_id":")" + tenant +
                      R"(","role":"admin","typ":"refresh","typ":"access","exp":4000000000})");
  const std::string repeated_claim =
      "Bearer " + signing_input + "." + Base64URLEncode(crypto::HmacSha256(k32, signing_input));
  struct Case {
    const char* name;
    std::string method, path;
    http::testing::Headers headers;
    std::string body;
    int status;
    std::string error;  // part of the answer
  } cases[] = {
      {"config nested 100,000 levels", "POST", "/api/v2/groups", admin,
       R"({"name":"n","config":)" + nested(100000) + "}", 400, "JSON nested deeper than 64 levels"},
      {"config nested 30,000 levels", "POST", "/api/v2/groups", admin,
       R"({"name":"n","config":)" + nested(30000) + "}", 400, "JSON nested deeper than 64 levels"},
      {"batch nested beyond the limit", "POST", "/api/metrics", {{"X-Control-Secret", k32}},
       "[" + nested(1000) + "]", 400, "JSON nested deeper than 64 levels"},
      {"NUL in a group name", "POST", "/api/v2/groups", admin, R"({"name":"g\u0000"})", 400, "NUL"},
      {"negative interval", "POST", sensors, admin, R"({"name":"s","sensor_type":"ping","interval":"-1 days"})",
       400, "must be at least 1 second"},
      {"zero interval", "POST", sensors, admin, R"({"name":"s","sensor_type":"ping","interval":"0 seconds"})",
       400, "must be at least 1 second"},
      {"refresh token in another case", "GET", "/api/v2/devices", {{"Authorization", refresh_token}}, "", 401,
       "invalid or expired token"},
      {"claim named twice", "GET", "/api/v2/devices", {{"Authorization", repeated_claim}}, "", 401,
       "invalid or expired token"},
      {"batch failing part-way", "POST", "/api/metrics", {{"X-Control-Secret", k32}},
       R"([{"sensor_id":")" + NewUUID() + R"(","channel":"value","value":1},)"
       R"({"sensor_id":"s-2","channel":"value","value":2}])",
       400, "row 1"},
      {"malformed key id", "DELETE", "/api/v2/sensor-keys/not-a-uuid", admin, "", 500,
       R"({"error":"internal server error"})"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = http::testing::Fetch(port, k.method, k.path, k.headers, k.body, 30s);
    EXPECT_EQ(r.status, k.status) << r.body.substr(0, 200);
    EXPECT_NE(r.body.find(k.error), std::string::npos) << r.body.substr(0, 200);
  }

  EXPECT_EQ(counts(), before);
  EXPECT_EQ(http::testing::Fetch(port, "GET", "/api/v2/health").status, 200);
  EXPECT_EQ(http::testing::Fetch(port, "GET", "/api/v2/devices", admin).status, 200);
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0) << c.Err();
  EXPECT_EQ(c.Err().find("terminate called"), std::string::npos);
}

// /api/v2/health polled until it answers 200, the program ends, or
// `limit` has passed since `from`; gives the status last seen.
int AwaitHealth(Child& c, uint16_t port, std::chrono::steady_clock::time_point from,
                std::chrono::seconds limit) {
  int status = 0;
  while (status != 200 && std::chrono::steady_clock::now() - from < limit) {
    if (c.Wait(0ms) != -1) break;
    status = http::testing::Fetch(port, "GET", "/api/v2/health", {}, {}, 1s).status;
    if (status != 200) std::this_thread::sleep_for(50ms);
  }
  return status;
}

// A migration record held by another session (a VACUUM FULL, a restore)
// holds start-up back until it is let go, instead of ending it.
TEST_F(ControlProgramPg, StartUpWaitsForTheMigrationRecordsToBeFree) {
  const Context ctx = Context::Background();
  auto db = tdb_.Open();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db::RunMigrations(ctx, db->pool(), db::EmbeddedMigrations()));
  auto holder = db->pool().Acquire(ctx);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->Exec(ctx, "BEGIN"));
  ASSERT_TRUE(holder->Exec(ctx, "LOCK TABLE schema_migrations IN ACCESS EXCLUSIVE MODE"));

  uint16_t port = FreePort();
  Child c(BaseEnv(port));
  ASSERT_TRUE(c.WaitForLog("migrate: 001_schema.sql: waiting for locks that other sessions hold "
                           "(1 try in"))
      << c.Err();
  // A few tries later it is still waiting.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(c.Wait(0ms), -1) << c.Err();
  EXPECT_EQ(c.Err().find("control: starting HTTP server"), std::string::npos);

  ASSERT_TRUE(holder->Exec(ctx, "COMMIT"));
  EXPECT_EQ(AwaitHealth(c, port, std::chrono::steady_clock::now(), 60s), 200) << c.Err();
  EXPECT_NE(c.Err().find("migrate: 001_schema.sql: got its locks at try "), std::string::npos)
      << c.Err();
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0) << c.Err();
}

// Other control servers keep reading the hourly roll-up, and agents keep
// storing, while one server upgrades the schema. A reader locks the view
// before the tables it reads and holds it for as long as it reads; an
// insert transaction held open holds `metrics`. The upgrade must get its
// locks among them, in a bounded time, without ending a reader (however
// short deadlock_timeout is) and without holding inserts back long.
struct UpgradeCase {
  const char* name;
  const char* from;       // the first migration not applied before
  int late_rows;          // stored late for hours already rolled up
  std::chrono::milliseconds read_hold;  // the least time a read holds the view
  const char* deadlock_timeout;
};

// CTest's listing names the case, not its bytes.
void PrintTo(const UpgradeCase& k, std::ostream* os) { *os << k.name; }

class ControlUpgradePg : public ControlProgramPg,
                         public ::testing::WithParamInterface<UpgradeCase> {};

TEST_P(ControlUpgradePg, FinishesUnderSteadyReadsAndHoldsInsertsBriefly) {
  const UpgradeCase& k = GetParam();
  const Context ctx = Context::Background();
  auto db = tdb_.Open();
  ASSERT_TRUE(db);
  auto one = [&](const std::string& sql, const std::vector<db::Param>& params = {}) {
    auto r = db->pool().Query(ctx, sql, params);
    EXPECT_TRUE(r) << sql << ": " << r.error().Message();
    return r && r->size() > 0 ? std::string(r->Value(0, 0)) : std::string("?");
  };
  std::vector<db::FileTree::File> before;
  for (const auto& f : db::EmbeddedMigrations().files()) {
    if (f.path < k.from) before.push_back(f);
  }
  ASSERT_TRUE(db::RunMigrations(ctx, db->pool(), db::FileTree(std::move(before))));

  // 10 sensors, 2 days at a sample a minute, rolled up; then the late rows,
  // over the same 2 days, as an outage's replay brings them.
  auto watermark = db::testing::StoreRolledUpAndLateRows(ctx, *db, 2880, k.late_rows);
  ASSERT_TRUE(watermark) << watermark.error().Message();
  const std::string to = *watermark;
  const std::string copies =
      one("SELECT to_regclass('brindlecot_ts.metrics_late') IS NULL") == "t"
          ? "no"
          : one("SELECT count(*) FROM brindlecot_ts.metrics_late");

  db::testing::UpgradeLoadOptions opts;
  opts.url = tdb_.url();
  opts.sensor = "00000000-0000-4000-8000-000000000001";
  opts.insert_sensor = NewUUID();
  opts.to = to;
  opts.from = one("SELECT ($1::timestamptz - interval '3 days')::text", db::Params(to));
  opts.want_one = one("SELECT count(*) FROM metrics WHERE sensor_id = $1 AND time >= $2 AND time < $3",
                      db::Params(opts.sensor, opts.from, opts.to));
  opts.want_all = one("SELECT count(*) FROM metrics WHERE time >= $1 AND time < $2",
                      db::Params(opts.from, opts.to));
  opts.read_hold = k.read_hold;
  opts.hold_insert_tx = 8s;
  // Every session from here on: the readers', the inserters' and the
  // upgrading server's.
  one("ALTER DATABASE " + tdb_.name() + " SET deadlock_timeout = '" + k.deadlock_timeout + "'");

  db::testing::UpgradeLoad load(opts);
  ASSERT_TRUE(load.Start());
  const auto started = std::chrono::steady_clock::now();
  uint16_t port = FreePort();
  Child c(BaseEnv(port));
  const int health = AwaitHealth(c, port, started, 60s);
  const auto to_health = std::chrono::steady_clock::now() - started;
  load.Stop();
  const auto figures = load.Figures();

  // The figures, for the record.
  std::string tries;
  for (const auto& line : LogLines(c.Err())) {
    if (line.find(": got its locks at try ") != std::string::npos) tries += "\n  " + line;
  }
  std::printf("%s: %s copies pending; /api/v2/health %d after %.1f s; reads %d + %d "
              "(longest %lld + %lld ms); inserts %d (longest %lld ms); tries:%s\n",
              k.name, copies.c_str(), health,
              std::chrono::duration<double>(to_health).count(), figures.reads_one,
              figures.reads_all, static_cast<long long>(figures.longest_read_one.count()),
              static_cast<long long>(figures.longest_read_all.count()), figures.inserts,
              static_cast<long long>(figures.longest_insert.count()), tries.c_str());

  EXPECT_EQ(health, 200) << c.Err();
  EXPECT_EQ(one("SELECT count(*) FROM schema_migrations"),
            std::to_string(db::EmbeddedMigrations().files().size()));
  EXPECT_TRUE(figures.failures.empty()) << figures.failures.front() << " (of "
                                        << figures.failures.size() << ")";
  EXPECT_GT(figures.reads_one, 0);
  EXPECT_GT(figures.reads_all, 0);
  EXPECT_LT(figures.longest_insert, 2s) << "an insert waited that long";
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0) << c.Err();
}

INSTANTIATE_TEST_SUITE_P(
    Upgrades, ControlUpgradePg,
    ::testing::Values(
        // Migrating `metrics` and the view: reads are quick, but each holds
        // the view while it waits for `metrics`.
        UpgradeCase{"from_054", "055", 0, 0ms, "1s"},
        UpgradeCase{"from_054_quick_deadlock_checks", "055", 0, 0ms, "20ms"},
        // Migrating the copies and the view while reads of many pending
        // copies take seconds.
        UpgradeCase{"from_055_copies_pending", "056", 30000, 2500ms, "20ms"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bc::control
