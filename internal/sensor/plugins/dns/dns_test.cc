#include "sensor/plugins/dns/dns.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/peers.h"

namespace bc::plugins {
namespace {

using namespace std::chrono;

sensor::Result Probe(const std::string& target, sensor::Params p, const Context& ctx = Context::Background()) {
  auto r = dns::New()->Check(ctx, target, p);
  EXPECT_TRUE(r.has_value());
  return *r;
}

// A dnsmasq on a high loopback port that answers for the zone bc.test only
// (unknown names in it are NXDOMAIN) and forwards nothing.
class Dns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(testing::FindProgram("dnsmasq").empty()) << "dnsmasq is missing: run scripts/deps";
    for (int attempt = 0; attempt < 5 && !server_; ++attempt) {
      int port = testing::FreePort();
      auto d = std::make_unique<testing::Daemon>();
      d->Start({
          "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--log-facility=/dev/null",
          "--no-resolv", "--no-hosts", "--no-poll", "--listen-address=127.0.0.1", "--bind-interfaces",
          "--port=" + std::to_string(port), "--user=root", "--group=root", "--pid-file=",
          "--local=/bc.test/",
          "--host-record=web.bc.test,10.0.0.15,fd00::15",
          "--host-record=v4only.bc.test,10.0.0.16",
          "--host-record=v6only.bc.test,fd00::17",
          "--cname=alias.bc.test,web.bc.test",
          "--mx-host=bc.test,mx2.bc.test,20",
          "--mx-host=bc.test,mail.bc.test,10",
          "--txt-record=bc.test,v=spf1 -all",
          "--txt-record=multi.bc.test,part one,part two"});
      std::string addr = "127.0.0.1:" + std::to_string(port);
      for (int i = 0; i < 50 && d->Running(); ++i) {
        auto r = Probe("web.bc.test", {{"resolver", addr}, {"timeout_ms", "100"}});
        if (r.status == "ok") {
          server_ = std::move(d);
          addr_ = new std::string(addr);
          break;
        }
        ::usleep(50000);
      }
    }
    ASSERT_TRUE(server_) << "dnsmasq did not start";
  }
  static void TearDownTestSuite() {
    server_.reset();
    delete addr_;
    addr_ = nullptr;
  }

  sensor::Result Ask(const std::string& name, const std::string& type, sensor::Params extra = {}) {
    extra["resolver"] = *addr_;
    extra["record_type"] = type;
    return Probe(name, extra);
  }

  static inline std::unique_ptr<testing::Daemon> server_;
  static inline std::string* addr_ = nullptr;
};

TEST(DnsPlugin, Name) { EXPECT_EQ(dns::New()->Name(), "dns"); }

TEST_F(Dns, RecordTypes) {
  struct Case {
    std::string name, type, answers;
  } cases[] = {
      {"web.bc.test", "A", "[10.0.0.15 fd00::15]"},
      {"web.bc.test", "AAAA", "[fd00::15]"},
      {"web.bc.test", "aaaa", "[fd00::15]"},
      {"v4only.bc.test", "AAAA", "[]"},
      {"v6only.bc.test", "a", "[fd00::17]"},
      {"bc.test", "MX", "[mail.bc.test.(10) mx2.bc.test.(20)]"},
      {"bc.test", "TXT", "[v=spf1 -all]"},
      {"multi.bc.test", "txt", "[part onepart two]"},
      {"alias.bc.test", "CNAME", "[web.bc.test.]"},
      {"web.bc.test", "CNAME", "[web.bc.test.]"},
  };
  for (const auto& c : cases) {
    auto r = Ask(c.name, c.type);
    EXPECT_EQ(r.status, "ok") << c.name << " " << c.type << ": " << r.message;
    std::string prefix = "DNS " + c.type + " \"" + c.name + "\" in ";
    EXPECT_TRUE(r.message.starts_with(prefix)) << r.message;
    EXPECT_TRUE(r.message.ends_with("ms: " + c.answers)) << r.message;
    EXPECT_EQ(r.unit, "ms");
    EXPECT_GE(r.value, 0);
    EXPECT_TRUE(r.channels.empty());
  }
}

TEST_F(Dns, ExpectedValue) {
  auto r = Ask("web.bc.test", "A", {{"expected_value", "10.0.0"}});
  EXPECT_EQ(r.status, "ok") << r.message;
  r = Ask("web.bc.test", "A", {{"expected_value", "10.0.1"}});
  EXPECT_EQ(r.status, "crit");
  EXPECT_EQ(r.message, R"(DNS A for "web.bc.test": expected "10.0.1" not in results [10.0.0.15 fd00::15])");
  EXPECT_EQ(r.unit, "ms");
  r = Ask("bc.test", "MX", {{"expected_value", "mail.bc.test.(10)"}});
  EXPECT_EQ(r.status, "ok") << r.message;
}

TEST_F(Dns, FailedLookups) {
  auto r = Ask("nx.bc.test", "A");
  EXPECT_EQ(r.status, "crit");
  EXPECT_EQ(r.message, "DNS A lookup for \"nx.bc.test\" failed: lookup nx.bc.test on " + *addr_ +
                           ": Domain name not found");
  EXPECT_EQ(r.unit, "ms");
  r = Ask("nx.bc.test", "MX");
  EXPECT_EQ(r.status, "crit");
  r = Ask("web.bc.test", "SRV");
  EXPECT_EQ(r.status, "crit");
  EXPECT_EQ(r.message, R"(DNS SRV lookup for "web.bc.test" failed: unsupported record type "SRV")");
}

TEST(DnsPlugin, ResolverAddresses) {
  // A bare IPv6 address is used as it is and cannot be dialled.
  auto r = Probe("x.bc.test", {{"resolver", "::1"}});
  EXPECT_EQ(r.status, "crit");
  EXPECT_EQ(r.message, R"(DNS A lookup for "x.bc.test" failed: resolver: address ::1: too many colons in address)");
  // The system resolver answers from the hosts file.
  r = Probe("localhost", {{"expected_value", "127.0.0.1"}});
  EXPECT_EQ(r.status, "ok") << r.message;
}

TEST(DnsPlugin, SilentServerTimesOut) {
  // A UDP socket that never answers.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  socklen_t l = sizeof sin;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &l);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));

  auto r = Probe("web.bc.test", {{"resolver", addr}, {"timeout_ms", "300"}});
  EXPECT_EQ(r.status, "crit");
  EXPECT_EQ(r.message, "DNS A lookup for \"web.bc.test\" failed: lookup web.bc.test on " + addr + ": i/o timeout");
  // The time-out counts from before the resolver is set up; the value
  // counts the lookup alone, so it can fall short of 300 ms.
  EXPECT_GT(r.value, 0);
  EXPECT_LT(r.value, 2000);

  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(150));
  r = Probe("web.bc.test", {{"resolver", addr}, {"record_type", "MX"}}, ctx);
  EXPECT_EQ(r.status, "crit");
  EXPECT_TRUE(r.message.ends_with(": context deadline exceeded")) << r.message;
  EXPECT_LT(r.value, 1000);
  cancel();
  ::close(fd);
}

}  // namespace
}  // namespace bc::plugins
