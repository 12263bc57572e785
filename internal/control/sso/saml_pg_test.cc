// SAML sign-in end to end: the control server on loopback, a local identity
// provider built with Lasso (testing/saml_idp.py), the test playing the
// browser.
#include <fstream>
#include <regex>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/uuid.h"
#include "control/sso/oidc.h"
#include "control/sso/saml.h"
#include "control/testing/api_fixture.h"
#include "sso/oidc.h"
#include "testing/peers.h"
#include "testing/saml_idp.h"

namespace bc::control::testing {
namespace {

using nlohmann::json;
using HttpReply = ::bc::http::testing::Reply;
using HttpHeaders = ::bc::http::testing::Headers;

constexpr char kACS[] = "http://127.0.0.1/api/v2/auth/saml/acs";
constexpr char kAdminGroup[] = "monitor-admins";

class SAMLSignInTest : public InventoryTest {
 protected:
  void BeforeStart() override {
    unsetenv("BRINDLECOT_SSO_TENANT");
    idp_ = std::make_unique<bc::testing::SAMLIdP>();
    START_SAML_IDP(*idp_);
    SAMLConfig cfg;
    cfg.acs_url = kACS;
    cfg.idp_metadata_url = idp_->metadata_url();
    cfg.admin_group = kAdminGroup;
    auto mw = NewSAMLMiddleware(cfg);
    ASSERT_TRUE(mw) << mw.error().Message();
    ASSERT_TRUE(idp_->Control({{"sp_metadata", (*mw)->sp().Metadata()}}));
    server_->SetSAMLMiddleware(*mw);
    ASSERT_TRUE(server_->RegisterSSO());
  }

  HttpReply Get(const std::string& target, const HttpHeaders& h = {}) {
    return http::testing::Fetch(server_->ListenPort(), "GET", target, h);
  }

  // Login at this server, then the IdP's answer: the SAMLResponse of the
  // form the browser would post.
  std::string Assert(const json& user, const json& tweak = json::object()) {
    EXPECT_TRUE(idp_->Control({{"user", user}, {"tweak", tweak}}));
    auto login = Get("/api/v2/auth/saml/login");
    EXPECT_EQ(login.status, 302) << login.body;
    const std::string loc = login.Header("location");
    EXPECT_EQ(loc.rfind(idp_->base() + "/sso?SAMLRequest=", 0), 0u) << loc;
    auto form = http::testing::Fetch(idp_->port(), "GET", loc.substr(idp_->base().size()));
    EXPECT_EQ(form.status, 200) << form.body;
    std::smatch m;
    if (!std::regex_search(form.body, m, std::regex("name=\"SAMLResponse\" value=\"([^\"]*)\""))) {
      ADD_FAILURE() << "no SAMLResponse in " << form.body;
      return "";
    }
    return m[1];
  }
  HttpReply Post(const std::string& saml_response, HttpHeaders h = {}) {
    h.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return http::testing::Fetch(server_->ListenPort(), "POST", "/api/v2/auth/saml/acs", h,
                 "RelayState=&SAMLResponse=" + sso::QueryEscape(saml_response));
  }
  static json User(const std::string& subject, json attributes) {
    return {{"subject", subject}, {"attributes", std::move(attributes)}};
  }
  static std::string TokenCookie(const HttpReply& r) {
    for (const auto& v : r.HeaderValues("set-cookie")) {
      if (v.rfind("brindlecot_token=", 0) == 0) return v;
    }
    return "";
  }
  static std::string CookieToken(const std::string& set_cookie) {
    const size_t eq = set_cookie.find('=');
    return set_cookie.substr(eq + 1, set_cookie.find(';') - eq - 1);
  }

  std::unique_ptr<bc::testing::SAMLIdP> idp_;
};

TEST_F(SAMLSignInTest, SignsInUnderOneUserRowWithTheTokenCookie) {
  auto md = Get("/api/v2/auth/saml/metadata");
  ASSERT_EQ(md.status, 200);
  EXPECT_EQ(md.Header("content-type"), "application/samlmetadata+xml");
  EXPECT_NE(md.body.find("entityID=\"http://127.0.0.1/api/v2/auth/saml\""), std::string::npos) << md.body;
  EXPECT_NE(md.body.find("Location=\"http://127.0.0.1/api/v2/auth/saml/acs\""), std::string::npos) << md.body;

  auto r = Post(Assert(User("alice", {{"mail", {"alice@example.com"}}, {"groups", {"staff", kAdminGroup}}})));
  ASSERT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(r.Header("location"), "/");
  const std::string cookie = TokenCookie(r);
  for (const char* attr : {"; Path=/", "; Max-Age=900", "; HttpOnly", "; SameSite=Strict"}) {
    EXPECT_NE(cookie.find(attr), std::string::npos) << attr << " in " << cookie;
  }
  EXPECT_EQ(cookie.find("Secure"), std::string::npos) << "plain HTTP: no Secure flag";
  auto claims = ParseToken(CookieToken(cookie), kJWTSecret);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->role, "admin");
  EXPECT_EQ(claims->tenant_id, tenant_a_);
  EXPECT_EQ(Text("SELECT auth_source || '|' || sso_subject || '|' || email FROM users WHERE id = $1::uuid",
                 claims->user_id),
            "saml|alice|alice@example.com");
  // The cookie alone signs the browser in.
  auto me = Get("/api/v2/auth/me", {{"Cookie", "brindlecot_token=" + CookieToken(cookie)}});
  EXPECT_EQ(me.status, 200) << me.body;

  // A browser gets the page that hands the session to the dashboard.
  auto page = Post(Assert(User("alice", {{"email", {"alice@example.com"}}})), {{"Accept", "text/html"}});
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("localStorage.setItem(\"brindlecot_token\", \"" + CookieToken(TokenCookie(page)) + "\")"),
            std::string::npos)
      << page.body;
  auto again = ParseToken(CookieToken(TokenCookie(page)), kJWTSecret);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->user_id, claims->user_id) << "a later sign-in finds the row";

  // Only the configured group makes an administrator: not a value that
  // merely says "admin", nor the group in another letter case.
  for (const json& attrs : {json{{"role", {"admin"}}}, json{{"groups", {"Admin"}}},
                            json{{"groups", {"Monitor-Admins"}}}, json::object()}) {
    auto v = Post(Assert(User("bob", attrs)));
    ASSERT_EQ(v.status, 302) << attrs.dump() << " " << v.body;
    auto c = ParseToken(CookieToken(TokenCookie(v)), kJWTSecret);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->role, "viewer") << attrs.dump();
  }

  // Without a subject the e-mail names the user; without either, 401.
  auto by_mail = Post(Assert(User("", {{"mail", {"carol@example.com"}}})));
  ASSERT_EQ(by_mail.status, 302) << by_mail.body;
  auto c = ParseToken(CookieToken(TokenCookie(by_mail)), kJWTSecret);
  ASSERT_TRUE(c);
  EXPECT_EQ(Text("SELECT sso_subject FROM users WHERE id = $1::uuid", c->user_id), "carol@example.com");
  auto nobody = Post(Assert(User("", {{"groups", {"staff"}}})));
  EXPECT_EQ(nobody.status, 401);
  EXPECT_EQ(nobody.body, "SAML assertion extraction failed");
  EXPECT_EQ(nobody.Header("content-type").rfind("text/plain", 0), 0u);
}

TEST_F(SAMLSignInTest, RefusesForgedStaleAndForeignResponses) {
  const json alice = User("alice", {{"email", {"alice@example.com"}}, {"groups", {"staff"}}});
  const std::string good = Assert(alice);
  std::string tampered_xml;
  struct Case {
    const char* name;
    json tweak;
  } tweaks[] = {
      {"unsigned", {{"unsigned", true}}},
      {"signed by a key the metadata does not publish", {{"stray_key", true}}},
      {"changed after signing", {{"tamper", {"staff", kAdminGroup}}}},
      {"wrong audience", {{"audience", "http://elsewhere.example/sp"}}},
      {"wrong destination", {{"destination", "http://elsewhere.example/acs"}}},
      {"wrong recipient", {{"recipient", "http://elsewhere.example/acs"}}},
      {"wrong issuer", {{"issuer", "http://elsewhere.example/idp"}}},
      {"expired", {{"expired", true}}},
      {"not valid yet", {{"not_yet", true}}},
      {"answers a request this server never made", {{"in_response_to", "_not-ours"}}},
  };
  for (const auto& c : tweaks) {
    auto r = Post(Assert(alice, c.tweak));
    EXPECT_EQ(r.status, 403) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, "SAML response refused") << c.name;
    EXPECT_TRUE(TokenCookie(r).empty()) << c.name;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE auth_source = 'saml'"), 0);

  // The genuine response signs in once; posted again it is refused.
  EXPECT_EQ(Post(good).status, 302);
  auto replay = Post(good);
  EXPECT_EQ(replay.status, 403);
  EXPECT_TRUE(TokenCookie(replay).empty());

  for (const std::string junk : {"", "not base64 at all!", "PHNhbWxwOlJlc3BvbnNl", "PD94bWwgdmVyc2lvbj0iMS4wIj8+PGE+"}) {
    auto r = Post(junk);
    EXPECT_EQ(r.status, 403) << junk;
    EXPECT_EQ(r.Header("content-type").rfind("text/plain", 0), 0u);
  }
}

TEST(SAMLStartUp, KeyPairsAndAddresses) {
  bc::testing::TempDir dir;
  // An ECDSA key pair (a self-signed certificate for its key).
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  ASSERT_NE(ec, nullptr);
  X509* ec_cert = X509_new();
  X509_set_pubkey(ec_cert, ec);
  X509_gmtime_adj(X509_getm_notBefore(ec_cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(ec_cert), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(ec_cert), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("ec"), -1, -1, 0);
  X509_set_issuer_name(ec_cert, X509_get_subject_name(ec_cert));
  ASSERT_GT(X509_sign(ec_cert, ec, EVP_sha256()), 0);
  auto pem = [](auto write) {
    std::unique_ptr<BIO, decltype(&BIO_free_all)> b(BIO_new(BIO_s_mem()), BIO_free_all);
    write(b.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(b.get(), &data);
    return std::string(data, static_cast<size_t>(n));
  };
  const std::string key_file =
      dir.Write("ec.key", pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, ec, nullptr, nullptr, 0, nullptr, nullptr); }));
  const std::string cert_file = dir.Write("ec.pem", pem([&](BIO* b) { PEM_write_bio_X509(b, ec_cert); }));
  X509_free(ec_cert);
  EVP_PKEY_free(ec);

  bc::testing::SAMLIdP idp;
  START_SAML_IDP(idp);
  SAMLConfig cfg;
  cfg.acs_url = "https://monitor.example.net/api/v2/auth/saml/acs";
  cfg.idp_metadata_url = idp.metadata_url();
  auto first = NewSAMLMiddleware(cfg);
  ASSERT_TRUE(first) << first.error().Message();
  auto second = NewSAMLMiddleware(cfg);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_NE((*first)->sp().certificate_pem(), (*second)->sp().certificate_pem()) << "a new key pair at every start";
  EXPECT_EQ((*first)->sp().entity_id(), "https://monitor.example.net/api/v2/auth/saml");
  EXPECT_EQ((*first)->sp().acs_address(), cfg.acs_url);

  // Only one of the two files: a self-made pair.
  cfg.key_file = key_file;
  EXPECT_TRUE(NewSAMLMiddleware(cfg));
  // Both, with an ECDSA key.
  cfg.cert_file = cert_file;
  auto ecdsa = NewSAMLMiddleware(cfg);
  ASSERT_FALSE(ecdsa);
  EXPECT_NE(ecdsa.error().Message().find("saml: SP key must be RSA"), std::string::npos) << ecdsa.error().Message();

  SAMLConfig unreachable;
  unreachable.acs_url = cfg.acs_url;
  unreachable.idp_metadata_url = "http://127.0.0.1:1/metadata";
  auto down = NewSAMLMiddleware(unreachable);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Message().rfind("saml: fetch IdP metadata from http://127.0.0.1:1: ", 0), 0u)
      << down.error().Message();
}

}  // namespace
}  // namespace bc::control::testing
