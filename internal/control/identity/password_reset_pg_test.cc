// Password reset by e-mail through the control server's HTTP stack, against
// a real PostgreSQL and a real SMTP server on loopback (STARTTLS with a test
// authority, PLAIN authentication): the mail and its link, the token's
// single use and expiry, the tenant named by slug or by id, the same answer
// for every address and tenant, the request limits, and logs that never
// carry the link or the SMTP password.
#include <gtest/gtest.h>

#include <cctype>
#include <regex>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/testing/log_capture.h"
#include "control/server.h"
#include "control/testing/serve.h"
#include "db/store_fixture.h"
#include "db/users.h"
#include "http/testing/http_client.h"
#include "notify/delivery_tasks.h"
#include "testing/peers.h"
#include "testing/smtp_sink.h"

namespace bc::control {
namespace {

namespace pt = bc::testing;
using json = nlohmann::json;
using bc::testing::SmtpSink;
using http::testing::Fetch;
using http::testing::Reply;

const std::string kJWT(40, 'j');
const std::string kSecret(40, 'c');
const std::string kSmtpPassword = "relay-pw-9f8e";
const char* const kMailEnv[] = {"BRINDLECOT_SMTP_HOST", "BRINDLECOT_SMTP_PORT",     "BRINDLECOT_SMTP_FROM",
                                "BRINDLECOT_SMTP_USER", "BRINDLECOT_SMTP_PASSWORD", "BRINDLECOT_PUBLIC_URL",
                                "BRINDLECOT_OPERATOR_EMAIL", "TURNSTILE_SECRET"};
constexpr char kAnswer[] = "If that email is registered, a reset link has been sent.";

class PasswordResetTest : public db::StoreTest {
 protected:
  void SetUp() override {
    db::StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* v : kMailEnv) unsetenv(v);
    sink_ = std::make_unique<SmtpSink>(ca_, SmtpSink::Options{.user = "mailer:" + kSmtpPassword});
    START_SMTP_SINK(*sink_);
    setenv("BRINDLECOT_SMTP_HOST", "127.0.0.1", 1);
    setenv("BRINDLECOT_SMTP_PORT", sink_->port().c_str(), 1);
    setenv("BRINDLECOT_SMTP_FROM", "noreply@brindlecot.test", 1);
    setenv("BRINDLECOT_SMTP_USER", "mailer", 1);
    setenv("BRINDLECOT_SMTP_PASSWORD", kSmtpPassword.c_str(), 1);
    setenv("BRINDLECOT_PUBLIC_URL", "https://monitor.example.test/", 1);
    setenv("BRINDLECOT_OPERATOR_EMAIL", "help@brindlecot.test", 1);
    ServerOptions o;
    o.password_threads = 2;
    o.password_reset.smtp_ca_file = dir_.Write("ca.pem", ca_.cert_pem());
    o.password_reset.per_client = per_client_;
    auto s = Server::New(db_.get(), kSecret, kJWT, o);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    run_ = std::make_unique<testing::RunServer>(*server_);
    alice_ = User(tenant_a_, "alice");
  }
  void TearDown() override {
    run_.reset();
    server_.reset();
    for (const char* v : kMailEnv) unsetenv(v);
    db::StoreTest::TearDown();
  }

  std::string User(const std::string& tenant, const std::string& name) {
    auto id = db::UserCreate(*db_, ctx_, tenant, name, name + "@example.com", "old-pw-" + name, "viewer");
    EXPECT_TRUE(id) << id.error().Message();
    return id ? *id : "";
  }
  Reply Post(const std::string& target, const json& body) {
    return Fetch(run_->port(), "POST", target, {{"Content-Type", "application/json"}}, body.dump());
  }
  // Asks for a reset and waits until the work after the answer is done.
  Reply Forgot(const std::string& tenant, const std::string& email) {
    auto r = Post("/api/v2/auth/forgot-password", {{"tenant_id", tenant}, {"email", email}});
    server_->delivery_tasks()->WaitIdle();
    return r;
  }
  Reply Reset(const std::string& token, const std::string& password) {
    return Post("/api/v2/auth/reset-password", {{"token", token}, {"password", password}});
  }
  int Login(const std::string& name, const std::string& password) {
    return Post("/api/v2/auth/login", {{"username", name}, {"password", password}}).status;
  }
  long Tokens() { return Count("SELECT count(*) FROM password_reset_tokens"); }
  // The token of the link in the newest mail.
  std::string MailedToken() {
    auto mails = sink_->Mails();
    if (mails.empty()) return "";
    std::smatch m;
    std::string data = mails.back()["data"];
    static const std::regex link("https://monitor\\.example\\.test/reset-password/([0-9a-f]{64})");
    return std::regex_search(data, m, link) ? m[1].str() : "";
  }
  static std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
  static std::string Error(const Reply& r) { return json::parse(r.body, nullptr, false).value("error", ""); }

  pt::CertAuthority ca_;
  pt::TempDir dir_;
  int per_client_ = 100;
  std::unique_ptr<SmtpSink> sink_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<testing::RunServer> run_;
  std::string alice_;
};

TEST_F(PasswordResetTest, MailedLinkSetsThePasswordOnce) {
  bc::testing::LogCapture logs;
  auto r = Forgot(tenant_a_, "alice@example.com");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["message"], kAnswer);

  auto mails = sink_->Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0]["from"], "noreply@brindlecot.test");
  EXPECT_EQ(mails[0]["to"], json({"alice@example.com"}));
  EXPECT_EQ(mails[0]["tls"], true);
  EXPECT_EQ(mails[0]["auth"], "mailer");
  const std::string data = mails[0]["data"];
  EXPECT_TRUE(data.starts_with("To: alice@example.com\r\nFrom: noreply@brindlecot.test\r\n"
                               "Subject: Brindlecot \xe2\x80\x94 reset your password\r\nMIME-Version: 1.0\r\n"
                               "Content-Type: multipart/alternative; boundary=\"brindlecot-boundary-7f3a1c\"\r\n\r\n"
                               "--brindlecot-boundary-7f3a1c\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n"
                               "You requested a password reset for your Brindlecot account.\r\n"))
      << data;
  const std::string token = MailedToken();
  ASSERT_EQ(token.size(), 64u) << data;
  // Plain text, button and the pasteable copy carry the same link.
  const std::string link = "https://monitor.example.test/reset-password/" + token;
  size_t copies = 0;
  for (size_t at = data.find(link); at != std::string::npos; at = data.find(link, at + 1)) ++copies;
  EXPECT_EQ(copies, 3u);
  EXPECT_NE(data.find("mailto:help@brindlecot.test"), std::string::npos);
  EXPECT_TRUE(data.ends_with("--brindlecot-boundary-7f3a1c--\r\n"));

  EXPECT_EQ(Login("alice", "old-pw-alice"), 200);
  auto done = Reset(token, "brand-new-pw");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(json::parse(done.body)["message"], "Password updated successfully.");
  EXPECT_EQ(Login("alice", "brand-new-pw"), 200);
  EXPECT_EQ(Login("alice", "old-pw-alice"), 401);

  auto again = Reset(token, "third-pw");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(Error(again), "invalid or expired reset token");
  EXPECT_EQ(Login("alice", "brand-new-pw"), 200);

  for (const auto& line : logs.All()) {
    EXPECT_EQ(line.find(token), std::string::npos) << line;
    EXPECT_EQ(line.find(kSmtpPassword), std::string::npos) << line;
  }
}

TEST_F(PasswordResetTest, RefusedTokens) {
  ASSERT_EQ(Forgot(tenant_a_, "alice@example.com").status, 200);
  const std::string token = MailedToken();
  ASSERT_FALSE(token.empty());

  // A password bcrypt cannot take whole is refused and leaves the token usable.
  auto too_long = Reset(token, std::string(73, 'x'));
  EXPECT_EQ(too_long.status, 400) << too_long.body;
  EXPECT_EQ(Error(too_long), "password must be at most 72 bytes");

  struct Case {
    const char* name;
    json body;
    std::string error;
  };
  const Case cases[] = {
      {"unknown token", {{"token", std::string(64, 'a')}, {"password", "pw"}}, "invalid or expired reset token"},
      {"token in upper case", {{"token", Upper(token)}, {"password", "pw"}}, "invalid or expired reset token"},
      {"no password", {{"token", token}}, ""},
      {"empty token", {{"token", ""}, {"password", "pw"}}, ""},
      {"token not a text", {{"token", 7}, {"password", "pw"}}, ""},
  };
  for (const auto& c : cases) {
    auto r = Post("/api/v2/auth/reset-password", c.body);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(Error(r), c.error) << c.name;
    }
  }

  // Expired a second ago.
  Sql("UPDATE password_reset_tokens SET expires_at = now() - interval '1 second'");
  auto expired = Reset(token, "pw");
  EXPECT_EQ(expired.status, 400);
  EXPECT_EQ(Error(expired), "invalid or expired reset token");
  EXPECT_EQ(Login("alice", "old-pw-alice"), 200);
}

TEST_F(PasswordResetTest, EveryAddressGetsTheSameAnswer) {
  User(tenant_b_, "bob");
  User(tenant_a_, "carol");
  Sql("UPDATE users SET is_active = false WHERE username = 'carol'");
  struct Case {
    const char* name;
    std::string tenant, email;
  };
  const Case cases[] = {
      {"unknown address", tenant_a_, "nobody@example.com"},
      {"inactive user", tenant_a_, "carol@example.com"},
      {"user of another tenant", tenant_a_, "bob@example.com"},
      {"unknown tenant slug", "no-such-tenant", "alice@example.com"},
      {"slug of a tenant without the user", "other", "alice@example.com"},
      {"address in another letter case", tenant_a_, "Alice@example.com"},
  };
  for (const auto& c : cases) {
    auto r = Forgot(c.tenant, c.email);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("message", ""), kAnswer) << c.name;
  }
  EXPECT_EQ(Tokens(), 0);
  EXPECT_TRUE(sink_->Mails().empty());

  for (const json& bad : {json{{"email", "alice@example.com"}}, json{{"tenant_id", tenant_a_}},
                          json{{"tenant_id", tenant_a_}, {"email", ""}}}) {
    EXPECT_EQ(Post("/api/v2/auth/forgot-password", bad).status, 400) << bad.dump();
  }
}

// The dashboard's page names the tenant by its slug "default", as the
// sign-in pages do; scripts name it by id. Either delivers a working link;
// an unknown slug gets the very same answer and sends nothing.
TEST_F(PasswordResetTest, TheTenantIsNamedBySlugOrById) {
  const Reply known = Forgot(tenant_a_, "alice@example.com");
  struct Case {
    const char* name;
    std::string tenant;
    bool delivers;
  };
  const Case cases[] = {
      {"slug", "default", true},
      {"id", tenant_a_, true},
      {"unknown slug", "defaults", false},
  };
  std::string password = "old-pw-alice";
  for (const auto& c : cases) {
    const size_t mails = sink_->Mails().size();
    const long tokens = Tokens();
    auto r = Forgot(c.tenant, "alice@example.com");
    EXPECT_EQ(r.status, known.status) << c.name;
    EXPECT_EQ(r.body, known.body) << c.name;
    if (!c.delivers) {
      EXPECT_EQ(sink_->Mails().size(), mails) << c.name;
      EXPECT_EQ(Tokens(), tokens) << c.name;
      continue;
    }
    ASSERT_EQ(sink_->Mails().size(), mails + 1) << c.name;
    EXPECT_EQ(sink_->Mails().back()["to"], json({"alice@example.com"})) << c.name;
    const std::string token = MailedToken();
    ASSERT_EQ(token.size(), 64u) << c.name;
    const std::string next = std::string("pw-by-") + c.name;
    auto done = Reset(token, next);
    ASSERT_EQ(done.status, 200) << c.name << ": " << done.body;
    EXPECT_EQ(Login("alice", next), 200) << c.name;
    EXPECT_EQ(Login("alice", password), 401) << c.name;
    password = next;
  }
}

TEST_F(PasswordResetTest, WithoutMailSettingsTheTokenIsStoredAndNothingSent) {
  for (const char* unset : {"BRINDLECOT_SMTP_HOST", "BRINDLECOT_SMTP_FROM", "BRINDLECOT_PUBLIC_URL"}) {
    std::string saved = Getenv(unset);
    unsetenv(unset);
    bc::testing::LogCapture logs;
    const long before = Tokens();
    auto r = Forgot(tenant_a_, "alice@example.com");
    EXPECT_EQ(r.status, 200) << unset;
    EXPECT_EQ(Tokens(), before + 1) << unset;
    EXPECT_TRUE(logs.Contains("[forgot-password] ")) << unset;
    EXPECT_FALSE(logs.Contains("reset-password/")) << unset;
    setenv(unset, saved.c_str(), 1);
  }
  EXPECT_TRUE(sink_->Mails().empty());
}

TEST_F(PasswordResetTest, RefusedRelayIsLoggedWithoutTheSecret) {
  setenv("BRINDLECOT_SMTP_PASSWORD", "not-the-relay-pw", 1);
  bc::testing::LogCapture logs;
  EXPECT_EQ(Forgot(tenant_a_, "alice@example.com").status, 200);
  EXPECT_TRUE(sink_->Mails().empty());
  EXPECT_TRUE(logs.Contains("[forgot-password] smtp error: ")) << ::testing::PrintToString(logs.All());
  EXPECT_FALSE(logs.Contains("not-the-relay-pw"));
}

TEST_F(PasswordResetTest, RequestsPerAddressAreLimited) {
  // The tenant's slug and its id count as one tenant.
  for (const std::string& tenant : {tenant_a_, std::string("default"), Upper(tenant_a_)}) {
    EXPECT_EQ(Forgot(tenant, "alice@example.com").status, 200) << tenant;
  }
  auto r = Forgot("default", "ALICE@example.com");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(Error(r), "too many password reset requests \xe2\x80\x94 please try again later");
  EXPECT_EQ(Tokens(), 3);
  // Another address from the same client is still served.
  EXPECT_EQ(Forgot(tenant_a_, "other@example.com").status, 200);
}

class PasswordResetClientLimitTest : public PasswordResetTest {
 protected:
  PasswordResetClientLimitTest() { per_client_ = 2; }
};

TEST_F(PasswordResetClientLimitTest, RequestsPerClientAreLimited) {
  EXPECT_EQ(Forgot(tenant_a_, "a@example.com").status, 200);
  EXPECT_EQ(Forgot(tenant_a_, "b@example.com").status, 200);
  EXPECT_EQ(Forgot(tenant_a_, "alice@example.com").status, 429);
  EXPECT_EQ(Tokens(), 0);
}

}  // namespace
}  // namespace bc::control
