// The LDAP directory check against a real slapd on loopback (plain, ldaps
// and StartTLS under a test authority, groups kept by the memberOf
// overlay): roles from group membership, wrong and empty passwords, user
// names full of filter metacharacters, certificate checks, and scripted
// servers whose answers are malformed.
#include "identity/ldap.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "base/testing/peer.h"
#include "testing/peers.h"
#include "testing/slapd.h"

namespace bc::identity {
namespace {

namespace pt = bc::testing;
using testing::Slapd;

TEST(LDAPFilter, EscapesAssertionValues) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"alice", "alice"},
      {"*", "\\2a"},
      {"a*)(uid=*", "a\\2a\\29\\28uid=\\2a"},
      {"back\\slash", "back\\5cslash"},
      {std::string("nul\0x", 5), "nul\\00x"},
      {"zo\xc3\xab", "zo\\c3\\ab"},
      {"plain-._@+=,;", "plain-._@+=,;"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeLDAPFilterValue(c.in), c.want) << c.in;
}

TEST(LDAPRole, GroupsGiveTheRole) {
  const std::string admins = "cn=admins,dc=x", ops = "cn=ops,dc=x";
  const struct {
    std::vector<std::string> groups;
    std::string admin, op, want;
  } cases[] = {
      {{ops, admins}, admins, ops, "admin"},  // the admin group wins wherever it stands
      {{admins, ops}, admins, ops, "admin"},
      {{ops}, admins, ops, "operator"},
      {{"cn=other,dc=x"}, admins, ops, "viewer"},
      {{}, admins, ops, "viewer"},
      {{"CN=admins,dc=x"}, admins, ops, "viewer"},  // exact, in case too
      {{""}, "", "", "viewer"},                     // an unset group matches nothing
      {{admins}, "", ops, "viewer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MapLDAPGroupsToRole(c.groups, c.admin, c.op), c.want) << fmt::format("{}", fmt::join(c.groups, "|"));
  }
}

TEST(LDAPDefaults, PortFilterAndGroupAttribute) {
  EXPECT_EQ(ApplyLDAPDefaults({.port = 0, .use_tls = true}).port, 636);
  EXPECT_EQ(ApplyLDAPDefaults({.port = 0, .use_tls = false}).port, 389);
  EXPECT_EQ(ApplyLDAPDefaults({.port = 10389, .use_tls = true}).port, 10389);
  auto d = ApplyLDAPDefaults({});
  EXPECT_EQ(d.user_filter, "(uid=%s)");
  EXPECT_EQ(d.group_attr, "memberOf");
}

TEST(LDAPAuth, EmptyPasswordsAreRefusedBeforeConnecting) {
  // Nothing listens on the port: a refusal that names no dial was made
  // before any connection.
  LDAPConfig cfg{.host = "127.0.0.1", .port = pt::FreePort(), .bind_password = "svc"};
  auto r = LDAPAuth(Context::Background(), "alice", "", cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "ldap: empty password");
  cfg.bind_password = "";
  r = LDAPAuth(Context::Background(), "alice", "pw", cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "ldap: service bind failed: empty password");
}

// The directory every test below signs in against: a service account,
// users with and without groups, a user whose name is made of filter
// metacharacters, one with a non-ASCII name, and two entries with one uid.
class LDAPDirectoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new pt::CertAuthority();
    dir_ = new pt::TempDir();
    ca_file_ = dir_->Write("ca.pem", ca_->cert_pem());
    slapd_ = new Slapd(*ca_, {});
    if (!slapd_->ok()) return;
    loaded_ = slapd_->AddSampleDirectory();
  }
  static void TearDownTestSuite() {
    delete slapd_;
    delete dir_;
    delete ca_;
  }
  void SetUp() override {
    if (!slapd_->ok()) BC_PEER_MISSING() << slapd_->why();
    ASSERT_TRUE(loaded_) << slapd_->why();
  }

  static LDAPConfig Config() {
    return LDAPConfig{.host = "127.0.0.1",
                      .port = slapd_->ldap_port(),
                      .bind_dn = Slapd::kServiceDN,
                      .bind_password = Slapd::kServicePassword,
                      .base_dn = Slapd::kPeople,
                      .admin_group = Slapd::kAdmins,
                      .operator_group = Slapd::kOperators,
                      .ca_file = ca_file_};
  }
  static LDAPConfig LDAPS() {
    auto c = Config();
    c.use_tls = true;
    c.port = slapd_->ldaps_port();
    return c;
  }
  static LDAPConfig StartTLS() {
    auto c = Config();
    c.start_tls = true;
    return c;
  }
  static std::string Outcome(const StatusOr<LDAPIdentity>& r) { return r ? r->role : r.error().Message(); }

  static inline pt::CertAuthority* ca_ = nullptr;
  static inline pt::TempDir* dir_ = nullptr;
  static inline std::string ca_file_;
  static inline Slapd* slapd_ = nullptr;
  static inline bool loaded_ = false;
};

TEST_F(LDAPDirectoryTest, SignInsAndRefusals) {
  const struct {
    const char* name;
    std::string username, password, want;  // the role, or the error
  } cases[] = {
      {"admin and operator groups", "alice", "alice-pw", "admin"},
      {"operator group", "bob", "bob-pw", "operator"},
      {"no group", "carol", "carol-pw", "viewer"},
      {"name made of metacharacters", "o(ne)*", "o(ne)*-pw", "viewer"},
      {"non-ASCII name", "zo\xc3\xab", "zo\xc3\xab-pw", "viewer"},
      {"wrong password", "alice", "bob-pw", "ldap: invalid credentials"},
      {"empty password", "alice", "", "ldap: empty password"},
      {"unknown user", "mallory", "x", "ldap: user not found"},
      {"wildcard", "*", "alice-pw", "ldap: user not found"},
      {"prefix wildcard", "al*", "alice-pw", "ldap: user not found"},
      {"filter injection", "alice)(uid=*", "alice-pw", "ldap: user not found"},
      {"or injection", "*)(|(uid=*", "alice-pw", "ldap: user not found"},
      {"NUL cut", std::string("alice\0x", 7), "alice-pw", "ldap: user not found"},
      {"two entries", "dup", "dup-pw", "ldap: ambiguous search \xe2\x80\x94 multiple entries for \"dup\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome(LDAPAuth(Context::Background(), c.username, c.password, Config())), c.want) << c.name;
  }
  auto alice = LDAPAuth(Context::Background(), "alice", "alice-pw", Config());
  ASSERT_TRUE(alice) << alice.error().Message();
  EXPECT_EQ(alice->dn, fmt::format("uid=alice,{}", Slapd::kPeople));
  EXPECT_EQ(alice->email, "alice@corp.test");
}

TEST_F(LDAPDirectoryTest, SettingsThatChangeTheOutcome) {
  auto upper_admin = Config();
  upper_admin.admin_group = "CN=ADMINS,ou=groups,dc=brindlecot,dc=test";
  auto by_mail = Config();
  by_mail.user_filter = "(&(objectClass=inetOrgPerson)(mail=%s))";
  auto wrong_service = Config();
  wrong_service.bind_password = "not-svc-pw";
  auto elsewhere = Config();
  elsewhere.base_dn = "ou=services,dc=brindlecot,dc=test";
  const struct {
    const char* name;
    LDAPConfig cfg;
    std::string username, want;
  } cases[] = {
      {"admin group in another case", upper_admin, "alice", "operator"},
      {"own filter", by_mail, "alice@corp.test", "admin"},
      {"service account refused", wrong_service, "alice", "ldap: service bind failed: Invalid credentials"},
      {"user outside the base", elsewhere, "alice", "ldap: user not found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome(LDAPAuth(Context::Background(), c.username, "alice-pw", c.cfg)), c.want) << c.name;
  }
}

TEST_F(LDAPDirectoryTest, TLSFromTheFirstByteAndStartTLS) {
  auto no_roots = LDAPS();
  no_roots.ca_file = "";
  auto starttls_no_roots = StartTLS();
  starttls_no_roots.ca_file = "";
  Slapd other_name(*ca_, {.cert_name = "ldap.other.test"});
  START_SLAPD(other_name);
  auto by_name = LDAPS();
  by_name.port = other_name.ldaps_port();
  const struct {
    const char* name;
    LDAPConfig cfg;
    bool ok;
  } cases[] = {
      {"ldaps", LDAPS(), true},
      {"starttls", StartTLS(), true},
      {"ldaps, untrusted authority", no_roots, false},
      {"starttls, untrusted authority", starttls_no_roots, false},
      {"ldaps, certificate for another name", by_name, false},
  };
  for (const auto& c : cases) {
    auto r = LDAPAuth(Context::Background(), "alice", "alice-pw", c.cfg);
    EXPECT_EQ(r.has_value(), c.ok) << c.name << ": " << Outcome(r);
    if (r) {
      EXPECT_EQ(r->role, "admin") << c.name;
    }
  }
}

TEST(LDAPAuth, StartTLSRefusedByTheServerStopsTheSignIn) {
  pt::CertAuthority ca;
  Slapd plain(ca, {.tls = false});
  START_SLAPD(plain);
  LDAPConfig cfg{.host = "127.0.0.1", .port = plain.ldap_port(), .start_tls = true,
                 .bind_dn = Slapd::kAdminDN, .bind_password = Slapd::kAdminPassword,
                 .base_dn = Slapd::kSuffix};
  auto r = LDAPAuth(Context::Background(), "alice", "pw", cfg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("ldap: starttls: ")) << r.error().Message();
}

// BER: a tag, the length of `content` and the content.
std::string TLV(unsigned char tag, const std::string& content) {
  std::string out(1, static_cast<char>(tag));
  if (content.size() < 0x80) {
    out.push_back(static_cast<char>(content.size()));
  } else {
    out += "\x82";
    out.push_back(static_cast<char>(content.size() >> 8));
    out.push_back(static_cast<char>(content.size() & 0xff));
  }
  return out + content;
}
std::string Msg(int id, const std::string& op) { return TLV(0x30, TLV(0x02, std::string(1, static_cast<char>(id))) + op); }
std::string Result(unsigned char tag) { return TLV(tag, TLV(0x0a, std::string(1, '\0')) + TLV(0x04, "") + TLV(0x04, "")); }

// Reads one LDAP message of the client.
std::string ReadMessage(int fd) {
  std::string head = pt::ScriptedPeer::ReadN(fd, 2);
  if (head.size() < 2) return "";
  size_t len = static_cast<unsigned char>(head[1]);
  if (len & 0x80) {
    std::string ext = pt::ScriptedPeer::ReadN(fd, len & 0x7f);
    len = 0;
    for (unsigned char c : ext) len = (len << 8) | c;
  }
  return head + pt::ScriptedPeer::ReadN(fd, len);
}

TEST(LDAPAuth, MalformedAnswersFailTheCheck) {
  const std::string entry_dn = TLV(0x04, "uid=alice,dc=t");
  const std::string groups = TLV(0x30, TLV(0x30, TLV(0x04, "memberOf") + TLV(0x31, TLV(0x04, "cn=admins"))));
  const struct {
    const char* name;
    std::string bind_reply;    // to the service bind
    std::string search_reply;  // to the search, when the bind got through
  } cases[] = {
      {"not LDAP at all", "HTTP/1.0 400 Bad Request\r\n\r\n", ""},
      {"truncated search entry", Msg(1, Result(0x61)), "\x30\x82\x01\x00\x02\x01\x02\x64\x10"},
      {"entry whose name is no text", Msg(1, Result(0x61)),
       Msg(2, TLV(0x64, TLV(0x02, "\x05") + groups)) + Msg(2, Result(0x65))},
      {"entry without attributes list", Msg(1, Result(0x61)),
       Msg(2, TLV(0x64, entry_dn)) + Msg(2, Result(0x65))},
      {"search done with an error code", Msg(1, Result(0x61)),
       Msg(2, TLV(0x65, TLV(0x0a, "\x50") + TLV(0x04, "") + TLV(0x04, "")))},
  };
  for (const auto& c : cases) {
    pt::ScriptedPeer peer([&](int fd) {
      if (ReadMessage(fd).empty()) return;
      pt::ScriptedPeer::WriteAll(fd, c.bind_reply);
      if (c.search_reply.empty() || ReadMessage(fd).empty()) return;
      pt::ScriptedPeer::WriteAll(fd, c.search_reply);
      ::shutdown(fd, SHUT_WR);  // and nothing more: a user bind gets no answer
    });
    LDAPConfig cfg{.host = "127.0.0.1", .port = peer.port(), .bind_dn = "cn=svc", .bind_password = "svc-pw",
                   .base_dn = "dc=t", .admin_group = "cn=admins", .timeout = std::chrono::seconds(5)};
    auto r = LDAPAuth(Context::Background(), "alice", "alice-pw", cfg);
    EXPECT_FALSE(r) << c.name << ": signed in as " << (r ? r->role : "");
  }
}

TEST(LDAPAuth, SilentServersEndAtTheTimeout) {
  for (bool tls : {false, true}) {
    pt::ScriptedPeer peer([](int fd) { pt::ScriptedPeer::ReadN(fd, 1 << 20); });
    LDAPConfig cfg{.host = "127.0.0.1", .port = peer.port(), .use_tls = tls, .bind_dn = "cn=svc",
                   .bind_password = "svc-pw", .base_dn = "dc=t", .timeout = std::chrono::seconds(1)};
    auto r = LDAPAuth(Context::Background(), "alice", "alice-pw", cfg);
    EXPECT_FALSE(r) << (tls ? "ldaps" : "ldap");
  }
}

}  // namespace
}  // namespace bc::identity
