#include "sensor/plugins/tcp/tcp.h"

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/peers.h"

namespace bc::plugins {
namespace {

using testing::Conn;
using testing::TcpServer;

sensor::Result Probe(const std::string& target, sensor::Params p,
                   const Context& ctx = Context::Background()) {
  auto r = tcp::New()->Check(ctx, target, p);
  EXPECT_TRUE(r.has_value());
  return *r;
}

std::string Port(int p) { return std::to_string(p); }

// Reads until the peer closes.
void Drain(Conn& c) {
  char buf[256];
  while (c.Read(buf, sizeof buf) > 0) {
  }
}

int OpenFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d)) ++n;
  ::closedir(d);
  return n;
}

TEST(Tcp, Name) { EXPECT_EQ(tcp::New()->Name(), "tcp"); }

TEST(Tcp, MissingPortIsUnknown) {
  for (sensor::Params p : {sensor::Params{}, sensor::Params{{"port", "0"}},
                           sensor::Params{{"port", ""}}, sensor::Params{{"port", "ssh"}},
                           sensor::Params{{"port", " 22"}}}) {
    auto r = Probe("127.0.0.1", p);
    EXPECT_EQ(r.status, "unknown");
    EXPECT_EQ(r.message, "tcp: port parameter is required");
    EXPECT_EQ(r.value, 0);
    EXPECT_EQ(r.unit, "");
  }
}

TEST(Tcp, ConnectsAndMatchesBanner) {
  TcpServer srv([](Conn& c) {
    c.WriteAll("SSH-2.0-OpenSSH_9.2\r\n");
    Drain(c);
  });
  struct Case {
    std::string banner, status, message_prefix;
  } cases[] = {
      {"", "ok", "TCP 127.0.0.1:" + Port(srv.port()) + " connected in "},
      {"SSH-2.0", "ok", "TCP 127.0.0.1:" + Port(srv.port()) + " connected in "},
      {"ssh", "crit", R"(TCP banner mismatch: expected "ssh" in "SSH-2.0-OpenSSH_9.2\r\n")"},
  };
  for (const auto& c : cases) {
    sensor::Params p{{"port", Port(srv.port())}};
    if (!c.banner.empty()) p["expected_banner"] = c.banner;
    auto r = Probe("127.0.0.1", p);
    EXPECT_EQ(r.status, c.status) << c.banner;
    EXPECT_TRUE(r.message.starts_with(c.message_prefix)) << r.message;
    EXPECT_EQ(r.unit, "ms");
    EXPECT_GE(r.value, 0);
    EXPECT_LT(r.value, 1000);
    EXPECT_TRUE(r.channels.empty());
  }
  EXPECT_TRUE(Probe("127.0.0.1", {{"port", Port(srv.port())}}).message.ends_with("ms"));
}

TEST(Tcp, SendsTextAsIsBeforeReading) {
  std::mutex mu;
  std::string got;
  TcpServer srv([&](Conn& c) {
    char buf[64];
    size_t n = c.Read(buf, sizeof buf);
    {
      std::lock_guard lk(mu);
      got.assign(buf, n);
    }
    c.WriteAll("+PONG\r\n");
    Drain(c);
  });
  auto r = Probe("127.0.0.1", {{"port", Port(srv.port())}, {"send_string", "PING\\r\\n"},
                             {"expected_banner", "PONG"}});
  EXPECT_EQ(r.status, "ok") << r.message;
  std::lock_guard lk(mu);
  EXPECT_EQ(got, "PING\\r\\n");  // no escape processing, no line end added
}

TEST(Tcp, HugeTimeoutIsNoOverflow) {
  TcpServer srv([](Conn& c) {
    c.WriteAll("hello");
    Drain(c);
  });
  auto r = Probe("127.0.0.1", {{"port", Port(srv.port())}, {"timeout_ms", "9223372036854775807"},
                               {"expected_banner", "hello"}});
  EXPECT_EQ(r.status, "ok") << r.message;
}

TEST(Tcp, SilentCloseGivesEmptyMismatch) {
  TcpServer srv([](Conn&) {});
  auto r = Probe("127.0.0.1", {{"port", Port(srv.port())}, {"expected_banner", "220"}});
  EXPECT_EQ(r.status, "crit");
  EXPECT_EQ(r.message, R"(TCP banner mismatch: expected "220" in "")");
  EXPECT_EQ(r.unit, "ms");
}

TEST(Tcp, BannerIsTheFirstPieceOfAtMost4096Bytes) {
  TcpServer big([](Conn& c) {
    c.WriteAll(std::string(5000, 'a') + "END");
    Drain(c);
  });
  auto r = Probe("127.0.0.1", {{"port", Port(big.port())}, {"expected_banner", "END"}});
  EXPECT_EQ(r.status, "crit");
  TcpServer pieces([&](Conn& c) {
    c.WriteAll("SSH-");
    pieces.Sleep(std::chrono::milliseconds(300));
    c.WriteAll("2.0");
    Drain(c);
  });
  r = Probe("127.0.0.1", {{"port", Port(pieces.port())}, {"expected_banner", "SSH-2.0"}});
  EXPECT_EQ(r.status, "crit");
  EXPECT_EQ(r.message, R"(TCP banner mismatch: expected "SSH-2.0" in "SSH-")");
}

TEST(Tcp, ConnectFailuresAreCritical) {
  int port = testing::FreePort();  // nothing listens on it
  auto r = Probe("127.0.0.1", {{"port", Port(port)}});
  EXPECT_EQ(r.status, "crit");
  EXPECT_EQ(r.message, "TCP connect to 127.0.0.1:" + Port(port) + " failed: dial tcp 127.0.0.1:" +
                           Port(port) + ": connect: connection refused");
  EXPECT_EQ(r.unit, "ms");

  r = Probe("127.0.0.1", {{"port", "-5"}});
  EXPECT_EQ(r.status, "crit");
  EXPECT_EQ(r.message, "TCP connect to 127.0.0.1:-5 failed: dial tcp: address -5: invalid port");
}

TEST(Tcp, OwnTimeoutOfAPendingConnect) {
  testing::BlackholeListener hole;
  auto r = Probe("127.0.0.1", {{"port", Port(hole.port())}, {"timeout_ms", "200"}});
  EXPECT_EQ(r.status, "crit");
  EXPECT_EQ(r.message, "TCP connect to 127.0.0.1:" + Port(hole.port()) + " failed: dial tcp 127.0.0.1:" +
                           Port(hole.port()) + ": i/o timeout");
  EXPECT_GE(r.value, 199);
  EXPECT_LT(r.value, 1500);

  // A negative limit has passed before the connect starts.
  r = Probe("127.0.0.1", {{"port", Port(hole.port())}, {"timeout_ms", "-1"}});
  EXPECT_EQ(r.status, "crit");
  EXPECT_TRUE(r.message.ends_with("i/o timeout")) << r.message;
}

TEST(Tcp, ContextEndingFirstReturnsAtOnceAndLeaksNothing) {
  testing::BlackholeListener hole;
  int before = OpenFds();
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(150));
  auto start = std::chrono::steady_clock::now();
  // timeout_ms 0: no limit of its own; only the context ends the wait.
  auto r = Probe("127.0.0.1", {{"port", Port(hole.port())}, {"timeout_ms", "0"}}, ctx);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, "unknown");
  EXPECT_EQ(r.message, "context cancelled before TCP connect");
  EXPECT_EQ(r.value, 0);
  EXPECT_EQ(r.unit, "");
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_EQ(OpenFds(), before);
  cancel();
}

TEST(Tcp, ZeroTimeoutFailsTheSendAtOnce) {
  TcpServer srv([](Conn& c) { Drain(c); });
  auto r = Probe("127.0.0.1", {{"port", Port(srv.port())}, {"timeout_ms", "0"}, {"send_string", "x"}});
  EXPECT_EQ(r.status, "warn");
  EXPECT_EQ(r.message, "TCP connected but send failed: write: i/o timeout");
  EXPECT_EQ(r.unit, "ms");
  r = Probe("127.0.0.1", {{"port", Port(srv.port())}, {"timeout_ms", "0"}, {"expected_banner", "x"}});
  EXPECT_EQ(r.status, "warn");
  EXPECT_EQ(r.message, "TCP connected but banner read failed: read: i/o timeout");
}

TEST(Tcp, SilentServerTimesOutTheBannerRead) {
  TcpServer srv([](Conn& c) { Drain(c); });
  auto r = Probe("127.0.0.1", {{"port", Port(srv.port())}, {"timeout_ms", "150"}, {"expected_banner", "x"}});
  EXPECT_EQ(r.status, "warn");
  EXPECT_EQ(r.message, "TCP connected but banner read failed: read: i/o timeout");
}

TEST(Tcp, IPv6LiteralAndHostName) {
  TcpServer v6([](Conn& c) { Drain(c); }, "::1");
  auto r = Probe("::1", {{"port", Port(v6.port())}});
  EXPECT_EQ(r.status, "ok") << r.message;
  EXPECT_TRUE(r.message.starts_with("TCP [::1]:" + Port(v6.port()) + " connected in ")) << r.message;

  TcpServer v4([](Conn& c) { Drain(c); });
  r = Probe("localhost", {{"port", Port(v4.port())}});
  EXPECT_EQ(r.status, "ok") << r.message;
  EXPECT_TRUE(r.message.starts_with("TCP localhost:" + Port(v4.port()) + " connected in ")) << r.message;
}

}  // namespace
}  // namespace bc::plugins
