#include "sensor/plugins/redis/redis.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/peer.h"
#include "testing/peers.h"

namespace bc::plugins {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testing::ScriptedPeer;

constexpr char kRedisServer[] = "/usr/bin/redis-server";
constexpr char kPassword[] = "s3cret-pw";

// Sends raw commands to the test server and reads one reply line each.
std::string Raw(int port, const std::string& commands, int replies) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &in.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) return "";
  ScriptedPeer::WriteAll(fd, commands);
  std::string out;
  for (int i = 0; i < replies; ++i) out += ScriptedPeer::ReadUntil(fd, "\r\n");
  ::close(fd);
  return out;
}

// One redis-server with a password for the whole suite, on loopback v4 and v6.
class RedisTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (testing::FindProgram(kRedisServer).empty()) return;
    dir_ = new testing::TempDir();
    server_ = new testing::Daemon();
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      int port = testing::FreePort();
      server_->Start({kRedisServer, "--port", std::to_string(port), "--bind", "127.0.0.1 ::1",
                      "--requirepass", kPassword, "--save", "", "--appendonly", "no", "--dir",
                      dir_->path(), "--databases", "16"},
                     dir_->path() + "/redis.log");
      if (testing::WaitUntil([&] { return testing::TcpOpen(port) || !server_->Running(); }) &&
          server_->Running()) {
        port_ = port;
      }
    }
    if (port_ == 0) return;
    std::string auth = std::string("AUTH ") + kPassword + "\r\n";
    Raw(port_,
        auth + "SET num 42\r\nSET text \"hello world\"\r\nRPUSH list a b\r\n"
               "SELECT 2\r\nSET num 7.5\r\n",
        6);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
    server_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (testing::FindProgram(kRedisServer).empty()) {
      BC_PEER_MISSING() << "redis-server is not installed";
    }
    ASSERT_NE(port_, 0) << testing::ReadFile(dir_->path() + "/redis.log");
  }

  sensor::Result Run(const std::string& target, sensor::Params params) {
    auto r = plugin_->Check(Context::Background(), target, params);
    EXPECT_TRUE(r.has_value());
    return r.value_or(sensor::Result{});
  }
  sensor::Params WithAuth(sensor::Params p) {
    p["port"] = std::to_string(port_);
    if (!p.count("password")) p["password"] = kPassword;
    return p;
  }

  std::unique_ptr<sensor::Plugin> plugin_ = redis::New();
  static inline testing::TempDir* dir_ = nullptr;
  static inline testing::Daemon* server_ = nullptr;
  static inline int port_ = 0;
};

TEST_F(RedisTest, PingWithPassword) {
  auto r = Run("127.0.0.1", WithAuth({{"password", std::string("  ") + kPassword + " "}}));
  EXPECT_EQ(r.status, "ok") << r.message;
  EXPECT_EQ(r.unit, "ms");
  EXPECT_GT(r.value, 0);
  EXPECT_THAT(r.message, MatchesRegex("redis: PONG from 127\\.0\\.0\\.1:" + std::to_string(port_) +
                                      " in [0-9]+\\.[0-9]ms"));
  ASSERT_EQ(r.channels.size(), 1u);
  EXPECT_EQ(r.channels.at("ping_ms"), r.value);
}

TEST_F(RedisTest, Ipv6TargetIsBracketed) {
  auto r = Run("::1", WithAuth({}));
  EXPECT_EQ(r.status, "ok") << r.message;
  EXPECT_THAT(r.message, StartsWith("redis: PONG from [::1]:" + std::to_string(port_) + " in "));
}

TEST_F(RedisTest, AuthAndSelectFailures) {
  struct Case {
    const char* name;
    sensor::Params params;
    std::string status;
    std::string prefix;
    bool has_value;
  } cases[] = {
      {"wrong password", WithAuth({{"password", "nope"}}), "crit", "redis: AUTH failed: -WRONGPASS",
       false},
      {"blank password sends no AUTH", WithAuth({{"password", "   "}}), "crit",
       "redis: unexpected PING reply: -NOAUTH", true},
      {"database out of range", WithAuth({{"db", "99"}}), "crit",
       "redis: SELECT 99 failed: -ERR DB index is out of range", false},
      {"negative db sends no SELECT", WithAuth({{"db", "-1"}}), "ok", "redis: PONG from", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Run("127.0.0.1", c.params);
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.message, StartsWith(c.prefix));
    EXPECT_EQ(r.value > 0, c.has_value);
    EXPECT_EQ(r.unit, c.has_value ? "ms" : "");
  }
}

TEST_F(RedisTest, GetKey) {
  struct Case {
    const char* key;
    const char* db;
    std::string value_text;  // "" for nil
    std::optional<double> number;
  } cases[] = {
      {"num", nullptr, "\"42\"", 42},
      {"num", " 2 ", "\"7.5\"", 7.5},
      {"text", nullptr, "\"hello world\"", std::nullopt},
      {"missing", nullptr, "", std::nullopt},
      {"list", nullptr, "", std::nullopt},  // WRONGTYPE error reply
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.key);
    sensor::Params p = WithAuth({{"get_key", std::string(" ") + c.key + " "}});
    if (c.db) p["db"] = c.db;
    auto r = Run("127.0.0.1", p);
    EXPECT_EQ(r.status, "ok") << r.message;
    EXPECT_EQ(r.unit, "ms");
    EXPECT_EQ(r.value, r.channels["ping_ms"]);
    ASSERT_TRUE(r.channels.count("get_ms"));
    std::string tail = c.value_text.empty() ? " = nil \\(" : " = " + c.value_text + " \\(";
    EXPECT_THAT(r.message, MatchesRegex("redis: PONG in [0-9]+\\.[0-9]ms, GET \"" +
                                        std::string(c.key) + "\"" + tail +
                                        "[0-9]+\\.[0-9]ms\\)"));
    if (c.number) {
      EXPECT_EQ(r.channels["get_value"], *c.number);
    } else {
      EXPECT_FALSE(r.channels.count("get_value"));
    }
  }
}

TEST(RedisWire, BytesOnTheWire) {
  std::string seen;
  ScriptedPeer peer([&](int fd) {
    seen = ScriptedPeer::ReadN(fd, 14);
    ScriptedPeer::WriteAll(fd, "+PONG\r\n");
  });
  auto r = redis::New()->Check(Context::Background(), "127.0.0.1",
                               {{"port", std::to_string(peer.port())}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, "ok") << r->message;
  EXPECT_EQ(seen, "*1\r\n$4\r\nPING\r\n");
  EXPECT_EQ(r->channels.size(), 1u);
}

TEST(RedisWire, FullExchangeInOrder) {
  std::string seen;
  ScriptedPeer peer([&](int fd) {
    const char* replies[] = {"+OK\r\n", "+OK\r\n", "+PONG\r\n", "$5\r\n12abc\r\n"};
    for (auto reply : replies) {
      seen += ScriptedPeer::ReadUntil(fd, "\r\n");
      // Every command here has two arguments except PING.
      int lines = seen.ends_with("*1\r\n") ? 2 : 4;
      for (int i = 0; i < lines; ++i) seen += ScriptedPeer::ReadUntil(fd, "\r\n");
      ScriptedPeer::WriteAll(fd, reply);
    }
  });
  auto r = redis::New()->Check(
      Context::Background(), "127.0.0.1",
      {{"port", std::to_string(peer.port())}, {"password", " pw "}, {"db", "0"}, {"get_key", "k"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(seen,
            "*2\r\n$4\r\nAUTH\r\n$2\r\npw\r\n"
            "*2\r\n$6\r\nSELECT\r\n$1\r\n0\r\n"
            "*1\r\n$4\r\nPING\r\n"
            "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n");
  EXPECT_EQ(r->status, "ok");
  EXPECT_THAT(r->message, HasSubstr(", GET \"k\" = \"12abc\" ("));
  EXPECT_FALSE(r->channels.count("get_value"));
}

TEST(RedisWire, SilentAndBrokenPeers) {
  std::string big(2 << 20, 'x');
  struct Case {
    const char* name;
    std::function<void(int)> serve;
    sensor::Params params;
    std::string status;
    std::string message_prefix;
  } cases[] = {
      {"never answers", [](int fd) { ScriptedPeer::ReadN(fd, 1 << 20); }, {{"timeout_ms", "200"}},
       "crit", "redis: PING read: read tcp 127.0.0.1:"},
      {"zero time-out leaves no time", [](int fd) { ScriptedPeer::ReadN(fd, 1 << 20); },
       {{"timeout_ms", "0"}}, "crit", "redis: PING send: write tcp 127.0.0.1:"},
      {"negative time-out with password", [](int fd) { ScriptedPeer::ReadN(fd, 1 << 20); },
       {{"timeout_ms", " -5 "}, {"password", "x"}}, "crit", "redis: AUTH send: write tcp"},
      {"endless reply line",
       [&](int fd) {
         ScriptedPeer::ReadN(fd, 14);
         ScriptedPeer::WriteAll(fd, big);
       },
       {}, "crit", "redis: PING read: reply line longer than 1048576 bytes"},
      {"closes after the command", [](int fd) { ScriptedPeer::ReadN(fd, 14); }, {}, "crit",
       "redis: PING read: EOF"},
      {"GET reply lost",
       [](int fd) {
         ScriptedPeer::ReadN(fd, 14);
         ScriptedPeer::WriteAll(fd, "+PONG\r\n");
         // Takes in the GET before closing: a close with unread bytes would
         // reset the connection instead of ending it.
         ScriptedPeer::ReadN(fd, 20);
       },
       {{"get_key", "k"}}, "warn", "redis: GET \"k\" read error: EOF"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.serve);
    c.params["port"] = std::to_string(peer.port());
    auto r = redis::New()->Check(Context::Background(), "127.0.0.1", c.params);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_THAT(r->message, StartsWith(c.message_prefix));
    if (c.status == "warn") {
      EXPECT_TRUE(r->channels.count("ping_ms"));
      EXPECT_TRUE(r->channels.count("get_ms"));
      EXPECT_EQ(r->unit, "ms");
    }
  }
}

TEST(RedisWire, RefusedConnection) {
  int port = testing::FreePort();
  auto r = redis::New()->Check(Context::Background(), "127.0.0.1", {{"port", std::to_string(port)}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, "crit");
  std::string addr = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(r->message,
            "redis: connect to " + addr + " failed: dial tcp " + addr + ": connect: connection refused");
}

TEST(RedisWire, ContextEnds) {
  auto plugin = redis::New();
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    auto r = plugin->Check(ctx, "127.0.0.1", {});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, "unknown");
    EXPECT_EQ(r->message, "context cancelled before Redis connect");
  }
  {
    // A peer that never answers and a long own time-out: the check's
    // deadline ends the exchange.
    ScriptedPeer peer([](int fd) { ScriptedPeer::ReadN(fd, 1 << 20); });
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(150));
    auto start = std::chrono::steady_clock::now();
    auto r = plugin->Check(ctx, "127.0.0.1",
                           {{"port", std::to_string(peer.port())}, {"timeout_ms", "60000"}});
    ASSERT_TRUE(r.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(r->status, "crit");
    EXPECT_THAT(r->message, HasSubstr("PING read: read tcp"));
    EXPECT_THAT(r->message, HasSubstr("context deadline exceeded"));
  }
}

}  // namespace
}  // namespace bc::plugins
