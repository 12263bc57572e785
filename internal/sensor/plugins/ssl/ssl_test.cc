#include "sensor/plugins/ssl/ssl.h"

#include <gtest/gtest.h>

#include "testing/peers.h"

namespace bc::plugins {
namespace {

using namespace std::chrono;
using testing::Conn;
using testing::TcpServer;

constexpr std::time_t kDay = 86400;

void Drain(Conn& c) {
  char buf[256];
  while (c.Read(buf, sizeof buf) > 0) {
  }
}

TEST(SslEvaluate, DayThresholds) {
  auto now = system_clock::from_time_t(1'700'000'000);
  struct Case {
    double days;
    const char* status;
  } cases[] = {
      {6.9, "crit"}, {7.0, "warn"}, {29.9, "warn"}, {30.0, "ok"}, {0.01, "crit"}, {400, "ok"},
  };
  for (const auto& c : cases) {
    auto left = duration_cast<system_clock::duration>(duration<double, std::ratio<86400>>(c.days));
    auto r = ssl::EvaluateCert("db1", now + left, now);
    EXPECT_EQ(r.status, c.status) << c.days;
    EXPECT_NEAR(r.value, c.days, 1e-9);
    EXPECT_EQ(r.unit, "days");
    EXPECT_TRUE(r.channels.empty());
  }
  // 45.6 days: value kept, message rounded; dates in UTC.
  auto r = ssl::EvaluateCert("db1", now + hours(24 * 45) + minutes(864), now);
  EXPECT_NEAR(r.value, 45.6, 1e-9);
  EXPECT_EQ(r.message, "cert for db1 expires 2023-12-30 (46 days remaining)");

  r = ssl::EvaluateCert("db1", now - seconds(1), now);
  EXPECT_EQ(r.status, "crit");
  EXPECT_EQ(r.value, 0);
  EXPECT_EQ(r.unit, "days");
  EXPECT_EQ(r.message, "certificate for db1 expired on 2023-11-14");
}

class SslPeer : public ::testing::Test {
 protected:
  // A TLS server on `host` with a certificate for `names` that ends in
  // `days_left` days.
  std::unique_ptr<TcpServer> Serve(const std::vector<std::string>& names, double days_left,
                                   const std::string& host = "127.0.0.1") {
    std::time_t now = std::time(nullptr);
    auto kp = ca_.Issue(names, now - kDay, now + static_cast<std::time_t>(days_left * kDay));
    tls_.push_back(testing::ServerTLS(kp));
    return std::make_unique<TcpServer>(Drain, host, tls_.back().get());
  }
  std::unique_ptr<sensor::Plugin> Plugin() {
    return ssl::New(ssl::Options{dir_.Write("ca.pem", ca_.cert_pem())});
  }
  sensor::Result Probe(const std::string& target, sensor::Params p,
                       const Context& ctx = Context::Background()) {
    auto r = Plugin()->Check(ctx, target, p);
    EXPECT_TRUE(r.has_value());
    return *r;
  }

  testing::TempDir dir_;
  testing::CertAuthority ca_;
  std::vector<std::shared_ptr<SSL_CTX>> tls_;
};

TEST_F(SslPeer, VerifiedCertificateGivesDaysLeft) {
  struct Case {
    double days;
    const char* status;
  } cases[] = {{45.6, "ok"}, {20, "warn"}, {3, "crit"}};
  for (const auto& c : cases) {
    auto srv = Serve({"localhost", "127.0.0.1"}, c.days);
    auto r = Probe("127.0.0.1", {{"port", std::to_string(srv->port())}});
    EXPECT_EQ(r.status, c.status) << r.message;
    EXPECT_NEAR(r.value, c.days, 0.01);
    EXPECT_EQ(r.unit, "days");
    EXPECT_TRUE(r.message.starts_with("cert for 127.0.0.1 expires 20")) << r.message;
    EXPECT_TRUE(r.message.ends_with(fmt::format("({:.0f} days remaining)", r.value))) << r.message;
  }
  auto srv = Serve({"localhost"}, 90);
  auto r = Probe("localhost", {{"port", std::to_string(srv->port())}});
  EXPECT_EQ(r.status, "ok") << r.message;
}

TEST_F(SslPeer, IPv6Target) {
  auto srv = Serve({"::1"}, 90, "::1");
  auto r = Probe("::1", {{"port", std::to_string(srv->port())}});
  EXPECT_EQ(r.status, "ok") << r.message;
  EXPECT_TRUE(r.message.starts_with("cert for ::1 expires ")) << r.message;
}

TEST_F(SslPeer, FailedVerificationIsAConnectFailure) {
  std::time_t now = std::time(nullptr);
  struct Case {
    std::vector<std::string> names;
    std::time_t nb, na;
    bool self_signed;
    const char* why;
  } cases[] = {
      {{"127.0.0.1"}, now - 10 * kDay, now - kDay, false, "certificate has expired"},
      {{"127.0.0.1"}, now + kDay, now + 10 * kDay, false, "certificate is not yet valid"},
      {{"other.test"}, now - kDay, now + 90 * kDay, false, "IP address mismatch"},
      {{"127.0.0.1"}, now - kDay, now + 90 * kDay, true, "self-signed certificate"},
  };
  for (const auto& c : cases) {
    auto kp = c.self_signed ? testing::SelfSigned(c.names, c.nb, c.na) : ca_.Issue(c.names, c.nb, c.na);
    auto tls = testing::ServerTLS(kp);
    TcpServer srv(Drain, "127.0.0.1", tls.get());
    auto r = Probe("127.0.0.1", {{"port", std::to_string(srv.port())}});
    EXPECT_EQ(r.status, "crit");
    EXPECT_EQ(r.value, 0);
    EXPECT_EQ(r.unit, "");
    EXPECT_EQ(r.message, fmt::format("TLS connect to 127.0.0.1:{}: tls: failed to verify certificate: {}",
                                     srv.port(), c.why));
  }
  // The system's roots do not know the test authority.
  auto srv = Serve({"127.0.0.1"}, 90);
  auto r = ssl::New()->Check(Context::Background(), "127.0.0.1", {{"port", std::to_string(srv->port())}});
  EXPECT_EQ(r->status, "crit");
  EXPECT_TRUE(r->message.find("failed to verify certificate") != std::string::npos) << r->message;
}

TEST_F(SslPeer, SilentServerTimesOutAndContextEndIsUnknown) {
  TcpServer silent(Drain);
  std::string port = std::to_string(silent.port());
  auto r = Probe("127.0.0.1", {{"port", port}, {"timeout_ms", "200"}});
  EXPECT_EQ(r.status, "crit");
  EXPECT_EQ(r.message, "TLS connect to 127.0.0.1:" + port + ": tls handshake: i/o timeout");

  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(150));
  auto start = steady_clock::now();
  r = Probe("127.0.0.1", {{"port", port}, {"timeout_ms", "5000"}}, ctx);
  EXPECT_LT(steady_clock::now() - start, seconds(2));
  EXPECT_EQ(r.status, "unknown");
  EXPECT_EQ(r.message, "context cancelled");
  EXPECT_EQ(r.value, 0);
  cancel();
}

TEST_F(SslPeer, RefusedConnectionAndBadTimeoutParameter) {
  int port;
  {
    TcpServer gone(Drain);
    port = gone.port();
  }
  // " 2000" is not a positive integer: the default of 5000 ms applies.
  auto r = Probe("127.0.0.1", {{"port", std::to_string(port)}, {"timeout_ms", " 2000"}});
  EXPECT_EQ(r.status, "crit");
  EXPECT_EQ(r.message, fmt::format("TLS connect to 127.0.0.1:{}: dial tcp 127.0.0.1:{}: connect: connection refused",
                                   port, port));
}

}  // namespace
}  // namespace bc::plugins
