#include "sensor/plugins/ssh/ssh.h"

#include <crypt.h>
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/testing/peer.h"
#include "sensor/plugins/ssh/parsers.h"
#include "testing/peers.h"

namespace bc::plugins {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testing::ScriptedPeer;
using namespace std::chrono_literals;

constexpr char kSshd[] = "/usr/sbin/sshd";
constexpr char kKeygen[] = "/usr/bin/ssh-keygen";
constexpr char kUnshare[] = "/usr/bin/unshare";
constexpr char kUser[] = "bccheck";
constexpr char kPassword[] = "check-pw-1";

bool RunTool(const std::vector<std::string>& argv, const std::string& log) {
  testing::Daemon d;
  return d.Start(argv, log) && d.WaitExit(30s) == 0;
}

int OpenFds() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// An sshd on loopback with a throwaway host key and a throwaway user. The
// user exists only inside sshd's own mount namespace, where copies of
// /etc/passwd and /etc/shadow with that user are mounted over the real ones.
class SshTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Usable()) return;
    dir_ = new testing::TempDir();
    server_ = new testing::Daemon();
    const std::string d = dir_->path();
    ::mkdir("/run/sshd", 0755);
    // sshd reads the authorised keys as the user it logs in.
    ::chmod(d.c_str(), 0755);
    ::mkdir((d + "/home").c_str(), 0755);
    std::string log = d + "/tools.log";
    RunTool({kKeygen, "-q", "-t", "ed25519", "-N", "", "-f", d + "/host_key"}, log);
    RunTool({kKeygen, "-q", "-t", "ed25519", "-N", "", "-f", d + "/user_key"}, log);
    RunTool({kKeygen, "-q", "-t", "ed25519", "-N", "", "-f", d + "/other_key"}, log);
    RunTool({kKeygen, "-q", "-t", "ed25519", "-N", "secret-pass", "-f", d + "/locked_key"}, log);
    dir_->Write("authorized_keys", testing::ReadFile(d + "/user_key.pub"), 0644);
    ::chmod((d + "/user_key").c_str(), 0600);

    const uid_t uid = 47001;
    dir_->Write("passwd", testing::ReadFile("/etc/passwd") + kUser + ":x:" + std::to_string(uid) +
                              ":" + std::to_string(uid) + "::" + d + "/home:/bin/sh\n",
                0644);
    std::string hash = crypt(kPassword, "$6$bcchecksalt$");
    dir_->Write("shadow", testing::ReadFile("/etc/shadow") + kUser + ":" + hash +
                              ":19000:0:99999:7:::\n",
                0600);

    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      int port = testing::FreePort();
      std::string conf = dir_->Write(
          "sshd_config",
          "Port " + std::to_string(port) +
              "\nListenAddress 127.0.0.1\nListenAddress ::1\n"
              "HostKey " + d + "/host_key\n"
              "PidFile none\nUsePAM no\nPasswordAuthentication yes\n"
              "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
              "AuthorizedKeysFile " + d + "/authorized_keys\nStrictModes no\n"
              "PermitRootLogin no\nUseDNS no\nMaxStartups 200\nMaxSessions 50\n"
              "LogLevel VERBOSE\n", 0600);
      std::string inner = "mount --bind " + d + "/passwd /etc/passwd && mount --bind " + d +
                          "/shadow /etc/shadow && exec " + kSshd + " -D -e -f " + conf;
      server_->Start({kUnshare, "--mount", "--propagation", "private", "/bin/sh", "-c", inner},
                     d + "/sshd.log");
      if (testing::WaitUntil([&] { return testing::TcpOpen(port) || !server_->Running(); }) &&
          server_->Running()) {
        port_ = port;
      }
    }
    std::string host_pub = testing::ReadFile(d + "/host_key.pub");
    std::string other_pub = testing::ReadFile(d + "/other_key.pub");
    std::string p = std::to_string(port_);
    dir_->Write("known_hosts", "[127.0.0.1]:" + p + " " + host_pub + "[::1]:" + p + " " + host_pub, 0600);
    // The same host listed with another key.
    dir_->Write("wrong_known_hosts", "[127.0.0.1]:" + p + " " + other_pub, 0600);
    dir_->Write("empty_known_hosts", "", 0600);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
    server_ = nullptr;
    dir_ = nullptr;
  }
  static bool Usable() {
    static const bool usable = [] {
      if (::geteuid() != 0 || testing::FindProgram(kSshd).empty() || testing::FindProgram(kKeygen).empty() ||
          testing::FindProgram(kUnshare).empty()) {
        return false;
      }
      // The throwaway user needs a mount namespace of sshd's own.
      return RunTool({kUnshare, "--mount", "--propagation", "private", "/bin/true"}, "/dev/null");
    }();
    return usable;
  }
  void SetUp() override {
    if (!Usable()) {
      BC_ROOT_PEER_MISSING() << "needs root, sshd, ssh-keygen and mount namespaces (unshare)";
    }
    ASSERT_NE(port_, 0) << testing::ReadFile(dir_->path() + "/sshd.log");
  }

  std::string Path(const std::string& name) const { return dir_->path() + "/" + name; }
  sensor::Result Run(sensor::Params p, const std::string& target = "127.0.0.1",
                     const std::string& known = "known_hosts",
                     const Context& ctx = Context::Background()) {
    p["port"] = std::to_string(port_);
    if (!p.count("username")) p["username"] = kUser;
    auto plugin = ssh::New({Path(known), Path("empty_known_hosts")});
    auto r = plugin->Check(ctx, target, p);
    EXPECT_TRUE(r.has_value());
    return r.value_or(sensor::Result{});
  }
  sensor::Params Key(sensor::Params p = {}) {
    p["key_path"] = Path("user_key");
    return p;
  }

  static inline testing::TempDir* dir_ = nullptr;
  static inline testing::Daemon* server_ = nullptr;
  static inline int port_ = 0;
};

TEST_F(SshTest, DefaultCommandWithKeyOrPassword) {
  for (auto params : {Key(), sensor::Params{{"password", kPassword}},
                      // The key is refused, then the password is tried.
                      sensor::Params{{"key_path", Path("other_key")}, {"password", kPassword}}}) {
    auto r = Run(params);
    EXPECT_EQ(r.status, "ok") << r.message;
    EXPECT_EQ(r.unit, "load1");
    EXPECT_THAT(r.message, MatchesRegex("ssh cpu_load on 127\\.0\\.0\\.1: [0-9]+\\.[0-9]{3} load1"));
    EXPECT_TRUE(r.channels.empty());
  }
  auto v6 = Run(Key(), "::1");
  EXPECT_EQ(v6.status, "ok") << v6.message;
  EXPECT_THAT(v6.message, StartsWith("ssh cpu_load on ::1: "));
}

TEST_F(SshTest, ConnectFailures) {
  std::string addr = "127.0.0.1:" + std::to_string(port_);
  struct Case {
    const char* name;
    sensor::Params params;
    const char* known;
    std::string contains;
  } cases[] = {
      {"wrong password", {{"password", "nope"}}, "known_hosts",
       "unable to authenticate, attempted methods [password]"},
      {"key not authorised", {{"key_path", Path("other_key")}}, "known_hosts",
       "attempted methods [publickey]"},
      {"unknown host key", Key(), "empty_known_hosts", "host key for " + addr + " is not known"},
      {"changed host key", Key(), "wrong_known_hosts", "host key mismatch for " + addr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Run(c.params, "127.0.0.1", c.known);
    EXPECT_EQ(r.status, "crit");
    EXPECT_THAT(r.message, StartsWith("SSH connect to " + addr + ": "));
    EXPECT_THAT(r.message, HasSubstr(c.contains));
    EXPECT_EQ(r.value, 0);
    EXPECT_EQ(r.unit, "");
  }
  int closed = testing::FreePort();
  auto refused = ssh::New()->Check(Context::Background(), "127.0.0.1",
                                   {{"port", std::to_string(closed)}, {"password", "x"}});
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->message, "SSH connect to 127.0.0.1:" + std::to_string(closed) +
                                  ": dial tcp 127.0.0.1:" + std::to_string(closed) +
                                  ": connect: connection refused");
}

TEST_F(SshTest, AuthSettings) {
  struct Case {
    sensor::Params params;
    std::string message;
  } cases[] = {
      {{}, "no SSH auth method provided (set password or key_path)"},
      {{{"key_path", "/no/such/key"}, {"password", kPassword}},
       "read key /no/such/key: open /no/such/key: no such file or directory"},
      {{{"key_path", "/dev/zero"}}, "read key /dev/zero: read /dev/zero: not a regular file"},
      {{{"key_path", Path("locked_key")}, {"password", kPassword}},
       "parse key: ssh: cannot parse the private key (malformed, or protected by a pass phrase)"},
      {{{"key_path", Path("user_key.pub")}},
       "parse key: ssh: cannot parse the private key (malformed, or protected by a pass phrase)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = Run(c.params);
    EXPECT_EQ(r.status, "unknown");
    EXPECT_EQ(r.message, c.message);
  }
}

TEST_F(SshTest, Commands) {
  struct Case {
    sensor::Params params;
    std::string unit;
    std::optional<double> value;
    std::map<std::string, double> channels;
  } cases[] = {
      {{{"command", "load"}}, "load1", std::nullopt, {}},
      {{{"command", "memory"}}, "%", std::nullopt, {}},
      {{{"command", "memory_bytes"}}, "bytes", std::nullopt, {}},
      {{{"command", "disk"}}, "%", std::nullopt, {}},
      {{{"command", "disk"}, {"path", "/tmp"}}, "%", std::nullopt, {}},
      {{{"command", "disk_free"}}, "bytes", std::nullopt, {}},
      {{{"command", "uptime"}}, "seconds", std::nullopt, {}},
      {{{"command", "echo 99"}}, "load1", std::nullopt, {}},  // unknown name: cpu_load
      {{{"command", "script"}, {"script", "echo load: 0.42 0.40"}}, "value", 0.42, {}},
      {{{"command", "script"}}, "value", 0, {}},
      {{{"command", "custom_script"}}, "value", 0, {}},
      {{{"command", "custom_script"},
        {"script", "echo '{\"channels\":[{\"name\":\"a\",\"value\":1},{\"name\":\"b\",\"value\":2}]}'"}},
       "value", 1, {{"a", 1}, {"b", 2}}},
      {{{"command", "custom_script"},
        {"script", "echo '{\"Value\":5,\"channels\":[{\"name\":\"a\",\"value\":1}]}'"}},
       "value", 5, {}},
      // Quotes, dollar signs and several lines reach bash unchanged.
      {{{"command", "custom_script"},
        {"script", "x='it'\"'\"'s'\nn=$((2+3))\nprintf '{\"value\": %s}\\n' \"$n\""}},
       "value", 5, {}},
  };
  for (auto& c : cases) {
    sensor::Params p = Key(c.params);
    SCOPED_TRACE(p["command"] + " " + p["script"]);
    auto r = Run(p);
    EXPECT_EQ(r.status, "ok") << r.message;
    EXPECT_EQ(r.unit, c.unit);
    if (c.value) {
      EXPECT_EQ(r.value, *c.value);
    }
    EXPECT_EQ(r.channels, c.channels);
    EXPECT_THAT(r.message, StartsWith("ssh " + p["command"] + " on 127.0.0.1: "));
    EXPECT_THAT(r.message, ::testing::EndsWith(" " + c.unit));
  }
}

TEST_F(SshTest, PathStaysOneArgument) {
  std::string marker = Path("home/pwned");
  for (std::string path : {"/; touch " + marker, "$(touch " + marker + ")", "-h' ; touch " + marker}) {
    SCOPED_TRACE(path);
    auto r = Run(Key({{"command", "disk"}, {"path", path}}));
    EXPECT_EQ(r.status, "crit");  // df: no such file
    EXPECT_THAT(r.message, StartsWith("SSH command \"df -P "));
    EXPECT_THAT(r.message, HasSubstr("Process exited with status 1"));
    EXPECT_NE(::access(marker.c_str(), F_OK), 0);
  }
}

TEST_F(SshTest, CommandFailures) {
  struct Case {
    sensor::Params params;
    std::string status;
    std::string message;
  } cases[] = {
      {{{"command", "script"}, {"script", "echo 5; exit 1"}}, "crit",
       "SSH command \"echo 5; exit 1\": Process exited with status 1"},
      {{{"command", "script"}, {"script", "kill -TERM $$"}}, "crit",
       "SSH command \"kill -TERM $$\": Process exited with signal TERM"},
      {{{"command", "script"}, {"script", "echo abc"}}, "unknown",
       "parse output of \"echo abc\": no numeric token in \"abc\" (raw: \"abc\\n\")"},
      {{{"command", "custom_script"}, {"script", "echo '{\"other\":1}'"}}, "unknown",
       "parse output of \"bash -c 'echo '\\\\''{\\\"other\\\":1}'\\\\'''\": custom_script: JSON must "
       "contain 'value' or 'channels' (raw: \"{\\\"other\\\":1}\\n\")"},
      {{{"command", "script"}, {"script", "head -c 2000000 /dev/zero"}}, "crit",
       "SSH command \"head -c 2000000 /dev/zero\": output larger than 1048576 bytes"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = Run(Key(c.params));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.value, 0);
    EXPECT_EQ(r.unit, "");
  }
}

TEST_F(SshTest, ContextEnds) {
  {
    // Cancelled once the remote command runs, as its own mark shows: the
    // order of events does not depend on how fast the machine connects.
    const std::string marks = Path("marks");
    ::mkdir(marks.c_str(), 0777);
    ::chmod(marks.c_str(), 0777);
    const std::string mark = marks + "/started";
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto run = std::async(std::launch::async, [&, ctx = ctx] {
      return Run(Key({{"command", "script"}, {"script", "touch " + mark + "; sleep 30"}}),
                 "127.0.0.1", "known_hosts", ctx);
    });
    bool started = testing::WaitUntil([&] { return ::access(mark.c_str(), F_OK) == 0; });
    cancel();
    auto r = run.get();
    ASSERT_TRUE(started) << r.message;
    EXPECT_EQ(r.status, "unknown");
    EXPECT_EQ(r.message, "context cancelled during SSH command");
  }
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    auto r = Run(Key(), "127.0.0.1", "known_hosts", ctx);
    EXPECT_EQ(r.status, "unknown");
    EXPECT_EQ(r.message, "context cancelled before SSH connect");
  }
}

// A peer that accepts but never speaks: the handshake ends with the context.
TEST(SshSilentPeer, HandshakeEndsWithContext) {
  ScriptedPeer peer([](int fd) { ScriptedPeer::ReadN(fd, 1 << 20); });
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  auto r = ssh::New()->Check(ctx, "127.0.0.1",
                             {{"port", std::to_string(peer.port())}, {"password", "x"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(r->status, "unknown");
  EXPECT_EQ(r->message, "context cancelled before SSH connect");
}

TEST_F(SshTest, NoDescriptorLeaks) {
  int before = OpenFds();
  for (int i = 0; i < 5; ++i) {
    Run(Key());
    Run({{"password", "nope"}});
    Run(Key(), "127.0.0.1", "empty_known_hosts");
  }
  EXPECT_EQ(OpenFds(), before);
}

TEST(SshParsers, Outputs) {
  EXPECT_EQ(*ssh::ParseMemInfo("MemTotal: 1000 kB\nMemFree: 10 kB\nMemAvailable: 250 kB"), 75);
  EXPECT_EQ(ssh::ParseMemInfo("MemTotal: 0 kB\nMemAvailable: 0 kB").error().Message(),
            "meminfo: MemTotal is zero");
  EXPECT_EQ(ssh::ParseMemInfo("MemTotal: 1000 kB").error().Message(),
            "meminfo: could not find MemTotal or MemAvailable");
  EXPECT_EQ(*ssh::ParseDFOutput("Filesystem 1024-blocks Used Available Capacity Mounted on\n"
                                "/dev/sda1 100 83 17 83% /"),
            83);
  EXPECT_EQ(ssh::ParseDFOutput("Filesystem x\n").error().Message(), "df: no data line found in output");
  EXPECT_EQ(ssh::ParseDFOutput("/dev/sda1 1 2").error().Message(),
            "df: unexpected field count 3 in \"/dev/sda1 1 2\"");
  EXPECT_EQ(ssh::ParseDFOutput("/dev/sda1 1 2 3 x% /").error().Message(),
            "df: parse use% \"x\": strconv.ParseFloat: parsing \"x\": invalid syntax");
  EXPECT_EQ(*ssh::ParseLoadAvg("0.52 0.40 0.30 1/100 42"), 0.52);
  EXPECT_EQ(ssh::ParseLoadAvg("").error().Message(), "loadavg: empty output");
  EXPECT_EQ(*ssh::ParseUptime("12345.67 999.0"), 12345.67);
  EXPECT_EQ(ssh::ParseUptime("up").error().Message(),
            "uptime: parse \"up\": strconv.ParseFloat: parsing \"up\": invalid syntax");
  EXPECT_EQ(ssh::ShellQuote("/var/log"), "/var/log");
  EXPECT_EQ(ssh::ShellQuote("/it's here"), "'/it'\\''s here'");
  EXPECT_EQ(ssh::ShellQuote(""), "''");
  EXPECT_EQ(ssh::CommandFor("disk", "", "-h").line, "df -P -- -h");
  EXPECT_EQ(ssh::CommandFor("custom_script", "echo 'a'", "/").line, "bash -c 'echo '\\''a'\\'''");
}

}  // namespace
}  // namespace bc::plugins
