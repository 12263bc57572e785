#include "sensor/plugins/snmp/snmp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/peer.h"
#include "testing/peers.h"

namespace bc::plugins {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr char kSnmpd[] = "/usr/sbin/snmpd";

// v3 users of every authentication and privacy kind, two communities (one
// narrowed to three system variables) and fixed system values.
constexpr char kConfig[] = R"(
rocommunity public 127.0.0.1
rocommunity6 public ::1
rocommunity other 127.0.0.1
view narrowview included .1.3.6.1.2.1.1.4
view narrowview included .1.3.6.1.2.1.1.6
view narrowview included .1.3.6.1.2.1.1.7
rocommunity narrow 127.0.0.1 -V narrowview
sysContact ops@example.test
sysLocation lab
sysServices 72
createUser md5des MD5 "md5password1" DES "despassword1"
createUser shaaes SHA "shapassword1" AES "aespassword1"
createUser sha224 SHA-224 "sha224password"
createUser sha256 SHA-256 "sha256password" AES-256 "aes256password"
createUser sha384 SHA-384 "sha384password" AES "aes128password"
createUser sha512 SHA-512 "sha512password" AES-192 "aes192password"
createUser noauth
rouser md5des priv
rouser shaaes priv
rouser sha224 auth
rouser sha256 priv
rouser sha384 priv
rouser sha512 priv
rouser noauth noauth
)";

// A fake monotonic clock for the counter table.
struct FakeClock {
  std::atomic<int64_t> ns{1'000'000'000};
  snmp::Plugin::Clock::time_point Now() const {
    return snmp::Plugin::Clock::time_point(std::chrono::nanoseconds(ns.load()));
  }
  void Advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

class SnmpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (testing::FindProgram(kSnmpd).empty()) return;
    dir_ = new testing::TempDir();
    agent_ = new testing::Daemon();
    ::mkdir((dir_->path() + "/persist").c_str(), 0700);
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      int port = testing::FreePort();
      std::string conf = dir_->Write(
          "snmpd.conf", "agentAddress udp:127.0.0.1:" + std::to_string(port) + ",udp6:[::1]:" +
                            std::to_string(port) + "\n" + kConfig, 0600);
      agent_->Start({kSnmpd, "-f", "-C", "-c", conf, "-Lf", dir_->path() + "/snmpd.log", "-M",
                     "/dev/null/mibs", "-p", dir_->path() + "/snmpd.pid"},
                    dir_->path() + "/snmpd.out",
                    {{"SNMP_PERSISTENT_DIR", dir_->path() + "/persist"}, {"MIBS", ""}});
      auto probe = snmp::New();
      bool up = testing::WaitUntil([&] {
        if (!agent_->Running()) return true;
        auto r = probe->Check(Context::Background(), "127.0.0.1",
                              {{"port", std::to_string(port)}, {"timeout_ms", "200"},
                               {"retries", "1"}});
        return r && r->status == "ok";
      });
      if (up && agent_->Running()) port_ = port;
    }
  }
  static void TearDownTestSuite() {
    delete agent_;
    delete dir_;
    agent_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (testing::FindProgram(kSnmpd).empty()) BC_PEER_MISSING() << "snmpd is not installed";
    ASSERT_NE(port_, 0) << testing::ReadFile(dir_->path() + "/snmpd.log");
  }

  sensor::Result Run(sensor::Params p, const std::string& target = "127.0.0.1",
                     const Context& ctx = Context::Background()) {
    if (!p.count("port")) p["port"] = std::to_string(port_);
    auto r = plugin_.Check(ctx, target, p);
    EXPECT_TRUE(r.has_value());
    return r.value_or(sensor::Result{});
  }

  FakeClock clock_;
  snmp::Plugin plugin_{[this] { return clock_.Now(); }};
  static inline testing::TempDir* dir_ = nullptr;
  static inline testing::Daemon* agent_ = nullptr;
  static inline int port_ = 0;
};

TEST_F(SnmpTest, GetDefaultUptime) {
  for (const char* target : {"127.0.0.1", "::1", "localhost"}) {
    SCOPED_TRACE(target);
    auto r = Run({}, target);
    EXPECT_EQ(r.status, "ok") << r.message;
    EXPECT_EQ(r.unit, "units");
    EXPECT_THAT(r.message, MatchesRegex("\\.1\\.3\\.6\\.1\\.2\\.1\\.1\\.3\\.0=[0-9]+"));
    ASSERT_EQ(r.channels.size(), 1u);
    EXPECT_EQ(r.channels.at(".1.3.6.1.2.1.1.3.0"), r.value);
  }
}

TEST_F(SnmpTest, GetMixedTypes) {
  auto r = Run({{"oids",
                 " 1.3.6.1.2.1.1.4.0, .1.3.6.1.2.1.1.7.0,,.1.3.6.1.2.1.1.2.0, .1.3.6.1.9.9.9.0"}});
  EXPECT_EQ(r.status, "ok");
  EXPECT_EQ(r.message,
            "1.3.6.1.2.1.1.4.0=\"ops@example.test\"; .1.3.6.1.2.1.1.7.0=72; "
            ".1.3.6.1.2.1.1.2.0: unhandled type ObjectIdentifier; .1.3.6.1.9.9.9.0 not found");
  // The first resolved variable is a string: value 0, unit "string".
  EXPECT_EQ(r.value, 0);
  EXPECT_EQ(r.unit, "string");
  EXPECT_EQ(r.channels, (std::map<std::string, double>{{"1.3.6.1.2.1.1.4.0", 0},
                                                       {".1.3.6.1.2.1.1.7.0", 72}}));
}

TEST_F(SnmpTest, GetFailures) {
  std::string oids61;
  for (int i = 0; i < 61; ++i) oids61 += (i ? "," : "") + std::string(".1.3.6.1.2.1.1.7.0");
  struct Case {
    const char* name;
    sensor::Params params;
    std::string target;
    std::string status;
    std::string message;  // exact, or a prefix when ending in "..."
  } cases[] = {
      {"no instance resolves", {{"oids", ".1.3.6.1.2.1.1.4.1,.1.3.6.1.2.1.1.6.1"}}, "127.0.0.1",
       "crit",
       "snmp: no requested OIDs resolved (.1.3.6.1.2.1.1.4.1 not found; .1.3.6.1.2.1.1.6.1 not "
       "found)"},
      {"v1 reports a missing name as Null", {{"version", "1"}, {"oid", ".1.3.6.1.9.9.9.0"}},
       "127.0.0.1", "crit", "snmp: no requested OIDs resolved (.1.3.6.1.9.9.9.0: unhandled type Null)"},
      {"empty list", {{"oids", ", ,"}}, "127.0.0.1", "unknown", "empty SNMP response"},
      {"61 OIDs", {{"oids", oids61}}, "127.0.0.1", "crit", "SNMP GET [.1.3.6.1.2.1.1.7.0 ..."},
      {"no target", {}, "", "unknown", "snmp: target is required"},
      {"v3 without user", {{"version", "3"}}, "127.0.0.1", "unknown",
       "snmp: version 3 requires username"},
      {"invalid OID", {{"oid", "1.3.x"}}, "127.0.0.1", "crit",
       "SNMP GET [1.3.x]: invalid OID \"1.3.x\""},
      {"wrong community times out", {{"community", "nope"}, {"timeout_ms", "100"}, {"retries", "1"}},
       "127.0.0.1", "crit", "SNMP GET [.1.3.6.1.2.1.1.3.0]: request timeout (after 1 retries)"},
      {"unknown host", {}, "no-such-host.invalid", "crit",
       "SNMP connect to no-such-host.invalid:..."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Run(c.params, c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.message.ends_with("...")) {
      EXPECT_THAT(r.message, StartsWith(c.message.substr(0, c.message.size() - 3)));
    } else {
      EXPECT_EQ(r.message, c.message);
    }
    EXPECT_EQ(r.value, 0);
    EXPECT_EQ(r.unit, "");
    EXPECT_TRUE(r.channels.empty());
  }
}

TEST_F(SnmpTest, ParameterRules) {
  // "v3" is not "3": v2c with the community. A port past 65535 keeps its low
  // 16 bits.
  auto r = Run({{"version", "v3"}, {"oid", ".1.3.6.1.2.1.1.7.0"},
                {"port", std::to_string(65536 + port_)}});
  EXPECT_EQ(r.status, "ok") << r.message;
  EXPECT_EQ(r.message, ".1.3.6.1.2.1.1.7.0=72");
}

TEST_F(SnmpTest, Walks) {
  struct Case {
    sensor::Params params;
    std::string status;
    std::string message;
    size_t channels;
    double value;
  } cases[] = {
      {{{"community", "narrow"}, {"walk_oid", "1.3.6.1.2.1.1"}}, "ok", "Walk 1.3.6.1.2.1.1: 3 PDUs",
       3, 0},
      {{{"community", "narrow"}, {"walk_oid", "1.3.6.1.2.1.1"}, {"version", "1"}}, "ok",
       "Walk 1.3.6.1.2.1.1: 3 PDUs", 3, 0},
      {{{"walk_oid", ".1.3.6.1.2.1.1.7.0"}}, "ok", "Walk .1.3.6.1.2.1.1.7.0: 1 PDUs", 1, 72},
      {{{"walk_oid", ".1.3.6.1.2.1.1.7"}, {"delta", "true"}}, "ok", "Walk .1.3.6.1.2.1.1.7: 1 PDUs",
       1, 72},
      {{{"walk_oid", ".1.3.6.1.9.9"}}, "unknown", "Walk .1.3.6.1.9.9 returned no PDUs", 0, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = Run(c.params);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.channels.size(), c.channels);
    EXPECT_EQ(r.value, c.value);
    if (c.status == "ok") {
      EXPECT_EQ(r.unit, "units");
    }
  }
  auto narrow = Run({{"community", "narrow"}, {"walk_oid", ".1.3.6.1.2.1.1"}});
  EXPECT_EQ(narrow.channels,
            (std::map<std::string, double>{
                {".1.3.6.1.2.1.1.4.0", 0}, {".1.3.6.1.2.1.1.6.0", 0}, {".1.3.6.1.2.1.1.7.0", 72}}));
  // A bigger walk spans several GetBulk requests.
  auto big = Run({{"walk_oid", "."}, {"timeout_ms", "2000"}});
  EXPECT_EQ(big.status, "ok") << big.message;
  EXPECT_GT(big.channels.size(), 100u);
}

TEST_F(SnmpTest, Version3Users) {
  struct Case {
    const char* user;
    const char* auth;
    const char* auth_pass;
    const char* priv;
    const char* priv_pass;
    const char* level;
  } cases[] = {
      {"md5des", "MD5", "md5password1", "des", "despassword1", ""},
      {"shaaes", "sha", "shapassword1", "aes", "aespassword1", "authPriv"},
      {"sha224", "sha224", "sha224password", "", "", ""},
      {"sha224", "SHA224", "sha224password", "", "", "AuthNoPriv"},
      {"sha256", "sha256", "sha256password", "AES256", "aes256password", ""},
      {"sha384", "sha384", "sha384password", "aes", "aes128password", ""},
      {"sha512", "sha512", "sha512password", "aes192", "aes192password", ""},
      {"noauth", "", "", "", "", ""},
      {"noauth", "", "", "", "", "noauthnopriv"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.level);
    sensor::Params p{{"version", "3"}, {"username", c.user}, {"oid", ".1.3.6.1.2.1.1.7.0"}};
    if (*c.auth) p["auth_proto"] = c.auth;
    if (*c.auth_pass) p["auth_pass"] = c.auth_pass;
    if (*c.priv) p["priv_proto"] = c.priv;
    if (*c.priv_pass) p["priv_pass"] = c.priv_pass;
    if (*c.level) p["security_level"] = c.level;
    auto r = Run(p);
    EXPECT_EQ(r.status, "ok") << r.message;
    EXPECT_EQ(r.message, ".1.3.6.1.2.1.1.7.0=72");
  }
}

TEST_F(SnmpTest, Version3Failures) {
  std::string at = "SNMP connect to 127.0.0.1:" + std::to_string(port_) + ": ";
  struct Case {
    sensor::Params params;
    std::string message;
  } cases[] = {
      {{{"username", "shaaes"}, {"auth_pass", "wrongpassword"}, {"priv_pass", "aespassword1"}},
       "SNMP GET [.1.3.6.1.2.1.1.7.0]: Authentication failure (incorrect password, community or "
       "key)"},
      {{{"username", "nosuchuser"}, {"auth_pass", "shapassword1"}},
       "SNMP GET [.1.3.6.1.2.1.1.7.0]: Unknown user name"},
      {{{"username", "shaaes"}, {"auth_pass", "shapassword1"}, {"security_level", "authPriv"}},
       at + "privacy pass phrase is required"},
      {{{"username", "shaaes"}, {"security_level", "authNoPriv"}},
       at + "authentication pass phrase is required"},
      {{{"username", "shaaes"}, {"auth_pass", "short"}},
       at + "cannot use the authentication pass phrase (at least 8 characters)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.message);
    c.params["version"] = "3";
    c.params["oid"] = ".1.3.6.1.2.1.1.7.0";
    c.params["timeout_ms"] = "500";
    c.params["retries"] = "1";
    auto r = Run(c.params);
    EXPECT_EQ(r.status, "crit");
    EXPECT_EQ(r.message, c.message);
  }
}

// Sensors with the same engine and user name but different keys share the
// library's user table; the right one must never suffer from the wrong one.
TEST_F(SnmpTest, Version3KeysDoNotLeakBetweenSensors) {
  std::atomic<int> good_ok{0}, bad_crit{0};
  auto worker = [&](bool good, int rounds) {
    auto plugin = snmp::New();
    for (int i = 0; i < rounds; ++i) {
      auto r = plugin->Check(Context::Background(), "127.0.0.1",
                             {{"port", std::to_string(port_)},
                              {"version", "3"},
                              {"username", "shaaes"},
                              {"auth_pass", good ? "shapassword1" : "wrongpassword"},
                              {"priv_pass", "aespassword1"},
                              {"oid", ".1.3.6.1.2.1.1.7.0"},
                              {"timeout_ms", "1000"},
                              {"retries", "1"}});
      if (r && good && r->status != "ok") ADD_FAILURE() << r->message;
      if (r && good && r->status == "ok") ++good_ok;
      if (r && !good && r->status == "crit") ++bad_crit;
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back(worker, true, 15);
    threads.emplace_back(worker, false, 15);
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good_ok.load(), 45);
  EXPECT_EQ(bad_crit.load(), 45);
}

TEST_F(SnmpTest, CounterRatesAndDeltas) {
  // snmpInPkts (Counter32) grows with every request; ifHCInOctets.1
  // (Counter64) is the loopback's traffic.
  sensor::Params p{{"oids", ".1.3.6.1.2.1.11.1.0,.1.3.6.1.2.1.31.1.1.1.6.1,.1.3.6.1.2.1.1.7.0"},
                   {"delta", "yes"}};
  auto first = Run(p);
  EXPECT_EQ(first.status, "ok") << first.message;
  EXPECT_EQ(first.message,
            ".1.3.6.1.2.1.11.1.0=0.000/s; .1.3.6.1.2.1.31.1.1.1.6.1=0.000/s; .1.3.6.1.2.1.1.7.0=0");
  EXPECT_EQ(first.unit, "delta/s");

  clock_.Advance(10s);
  auto second = Run(p);
  EXPECT_EQ(second.status, "ok") << second.message;
  EXPECT_GE(second.channels[".1.3.6.1.2.1.11.1.0"], 0.1);
  // The agent caches interface counters for a while: the rate may be 0.
  EXPECT_GE(second.channels[".1.3.6.1.2.1.31.1.1.1.6.1"], 0);
  EXPECT_EQ(second.channels[".1.3.6.1.2.1.1.7.0"], 0);  // unchanged integer
}

TEST_F(SnmpTest, SensorsDoNotShareSamples) {
  const std::string oid = ".1.3.6.1.2.1.11.1.0";
  sensor::Params a{{"port", std::to_string(port_)}, {"oid", oid}};
  sensor::Params b{{"port", std::to_string(port_)}, {"oid", oid}, {"community", "other"}};
  // A sample of sensor a, 10 s old; sensor b's first reading must not use it.
  plugin_.InjectCounter(snmp::Plugin::StateKey("127.0.0.1", a, oid), 0, clock_.Now());
  clock_.Advance(10s);
  auto rb = Run(b);
  EXPECT_EQ(rb.status, "ok") << rb.message;
  EXPECT_EQ(rb.value, 0);
  auto ra = Run(a);
  EXPECT_GT(ra.value, 0);
  // Two ports of one host have their own keys too.
  EXPECT_NE(snmp::Plugin::StateKey("h", {{"port", "161"}}, oid),
            snmp::Plugin::StateKey("h", {{"port", "1161"}}, oid));
}

TEST(SnmpCounters, RateArithmetic) {
  FakeClock clock;
  snmp::Plugin plugin([&] { return clock.Now(); });
  const uint64_t max32 = 4294967295ULL, max64 = 18446744073709551615ULL;
  EXPECT_EQ(plugin.CounterDeltaPerSec("k1", "o", 100, max32), 0);  // first reading
  EXPECT_EQ(plugin.CounterDeltaPerSec("k1", "o", 200, max32), 0);  // same instant
  clock.Advance(10s);
  EXPECT_DOUBLE_EQ(plugin.CounterDeltaPerSec("k1", "o", 300, max32), 10);

  plugin.InjectCounter("k32", max32 + 1 - 6, clock.Now());
  plugin.InjectCounter("k64", max64 - 5, clock.Now());
  clock.Advance(10s);
  EXPECT_DOUBLE_EQ(plugin.CounterDeltaPerSec("k32", "o", 5, max32), 1.1);
  EXPECT_DOUBLE_EQ(plugin.CounterDeltaPerSec("k64", "o", 5, max64), 1.1);

  EXPECT_EQ(plugin.DeltaFloat("d", -5), 0);
  EXPECT_EQ(plugin.DeltaFloat("d", -3), 2);
  EXPECT_EQ(plugin.DeltaFloat("d", -10), -7);
}

TEST(SnmpDeadline, ContextEndsTheRequest) {
  // A UDP socket that never answers.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  socklen_t len = sizeof in;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len);
  std::string port = std::to_string(ntohs(in.sin_port));

  auto plugin = snmp::New();
  for (auto params : std::vector<sensor::Params>{
           {{"port", port}},
           {{"port", port}, {"version", "3"}, {"username", "u"}, {"auth_pass", "password1"}},
           {{"port", port}, {"walk_oid", ".1.3.6.1.2.1"}}}) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
    auto start = std::chrono::steady_clock::now();
    auto r = plugin->Check(ctx, "127.0.0.1", params);
    ASSERT_TRUE(r.has_value());
    // Far below the fifteen seconds of three unanswered tries.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << params.size();
    EXPECT_EQ(r->status, "unknown");
    EXPECT_EQ(r->message, "context cancelled");
  }
  ::close(fd);
}

}  // namespace
}  // namespace bc::plugins
