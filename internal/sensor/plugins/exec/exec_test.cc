#include "sensor/plugins/exec/exec.h"

#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/peers.h"

namespace bc::plugins {
namespace {

using namespace std::chrono;

sensor::Result Probe(const nlohmann::json& cfg, const Context& ctx = Context::Background()) {
  auto r = exec::New()->Check(ctx, "ignored", {{"config_json", cfg.dump()}});
  EXPECT_TRUE(r.has_value());
  return *r;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class Exec : public ::testing::Test {
 protected:
  // An executable shell script in the test's directory.
  std::string Script(const std::string& name, const std::string& body) {
    return dir_.Write(name, "#!/bin/sh\n" + body + "\n", 0755);
  }
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
  testing::TempDir dir_;
};

TEST(ExecConfig, InvalidConfigurations) {
  struct Case {
    sensor::Params params;
    const char* status;
    const char* message;
  } cases[] = {
      {{}, "unknown", "exec: invalid config: config_json param is required"},
      {{{"config_json", "  \n"}}, "unknown", "exec: invalid config: config_json param is required"},
      {{{"config_json", "{}"}}, "unknown", "exec: invalid config: either argv or command is required"},
      {{{"config_json", R"({"command":"   "})"}}, "unknown", "exec: invalid config: either argv or command is required"},
      {{{"config_json", R"({"argv":[" "],"command":"true"})"}}, "unknown", "exec: argv[0] is empty"},
      {{{"config_json", R"({"command":"# nothing"})"}}, "unknown", "exec: command is empty after parse"},
      {{{"config_json", R"({"command":"probe 'open"})"}}, "unknown", "exec: command parse: unclosed single quote"},
      {{{"config_json", R"({"command":"true","timeout_seconds":"5"})"}}, "unknown",
       "exec: invalid config: decode: field timeout_seconds: expected an integer"},
      {{{"config_json", R"({"argv":"true"})"}}, "unknown",
       "exec: invalid config: decode: field argv: expected a list of strings"},
  };
  for (const auto& c : cases) {
    auto r = exec::New()->Check(Context::Background(), "", c.params);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->message, c.message);
    EXPECT_EQ(r->value, 0);
    EXPECT_TRUE(r->channels.empty());
  }
  auto r = exec::New()->Check(Context::Background(), "", {{"config_json", "{"}});
  EXPECT_TRUE(r->message.starts_with("exec: invalid config: decode: ")) << r->message;
}

TEST_F(Exec, ChannelsFromTheOutputDocument) {
  Script("two.sh", R"(echo '{"channels":[{"name":"a","value":1,"unit":"ms"},{"name":"b","value":2}]}')");
  auto r = Probe({{"command", Path("two.sh")}});
  EXPECT_EQ(r.status, "ok");
  EXPECT_EQ(r.value, 1);
  EXPECT_EQ(r.unit, "ms");
  EXPECT_EQ(r.channels, (std::map<std::string, double>{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(r.message, "exec: 2 channel(s) emitted");

  // The first entry gives value and unit even without a name; a repeated
  // name keeps the later value.
  Script("first.sh", R"(echo '{"CHANNELS":[{"value":7,"unit":"s"},{"name":"x","value":1},{"name":"x","value":3}]}')");
  r = Probe({{"command", Path("first.sh")}});
  EXPECT_EQ(r.value, 7);
  EXPECT_EQ(r.unit, "s");
  EXPECT_EQ(r.channels, (std::map<std::string, double>{{"x", 3}}));
  EXPECT_EQ(r.message, "exec: 3 channel(s) emitted");

  Script("none.sh", R"(echo '{"channels":[]}')");
  r = Probe({{"command", Path("none.sh")}});
  EXPECT_EQ(r.status, "warn");
  EXPECT_EQ(r.message, "exec: script emitted zero channels");

  Script("bare.sh", "echo 42; echo oops >&2");
  r = Probe({{"command", Path("bare.sh")}});
  EXPECT_EQ(r.status, "crit");
  EXPECT_TRUE(r.message.starts_with("exec: parse stdout JSON: ")) << r.message;
  EXPECT_TRUE(r.message.ends_with(" (stderr: oops)")) << r.message;
}

TEST_F(Exec, ArgumentsReachTheProgramUnexpanded) {
  Script("args.sh", "for a in \"$@\"; do printf '%s|' \"$a\"; done > " + Path("args.txt") +
                        "\necho '{\"channels\":[{\"name\":\"n\",\"value\":'$#'}]}'");
  struct Case {
    nlohmann::json cfg;
    std::string args;
  } cases[] = {
      {{{"command", Path("args.sh") + " \"two words\" # note"}}, "two words|"},
      {{{"command", Path("args.sh") + " $HOME '*' `id` ; x"}}, "$HOME|*|`id`|;|x|"},
      {{{"argv", {Path("args.sh"), "--quick"}}, {"command", "ignored words"}}, "--quick|"},
      {{{"argv", {Path("args.sh"), "a b", ""}}}, "a b||"},
  };
  for (const auto& c : cases) {
    auto r = Probe(c.cfg);
    EXPECT_EQ(r.status, "ok") << r.message;
    EXPECT_EQ(ReadFile(Path("args.txt")), c.args);
  }
}

TEST_F(Exec, EnvironmentAndWorkingDirectory) {
  Script("env.sh", "/usr/bin/env > " + Path("env.txt") + "\npwd > " + Path("pwd.txt") +
                       "\necho '{\"channels\":[{\"name\":\"x\",\"value\":1}]}'");
  auto r = Probe({{"argv", {Path("env.sh")}}, {"env", {{"PATH", "/opt/bin"}}}, {"working_directory", "/"}});
  EXPECT_EQ(r.status, "ok") << r.message;
  std::string env = ReadFile(Path("env.txt"));
  EXPECT_TRUE(env.find("PATH=/opt/bin\n") != std::string::npos) << env;
  EXPECT_TRUE(env.find("HOME=") == std::string::npos) << env;
  EXPECT_EQ(ReadFile(Path("pwd.txt")), "/\n");

  ::setenv("BC_EXEC_TEST_MARK", "inherited", 1);
  r = Probe({{"argv", {Path("env.sh")}}});
  EXPECT_TRUE(ReadFile(Path("env.txt")).find("BC_EXEC_TEST_MARK=inherited") != std::string::npos);
  ::unsetenv("BC_EXEC_TEST_MARK");
}

TEST_F(Exec, FailuresOfTheProgram) {
  Script("fail.sh", "printf 'disk gone\\n' >&2; exit 3");
  auto r = Probe({{"command", Path("fail.sh")}});
  EXPECT_EQ(r.status, "crit");
  EXPECT_EQ(r.message, "exec: exit code 3 (stderr: disk gone)");
  EXPECT_EQ(r.value, 0);
  EXPECT_EQ(r.unit, "");

  Script("killed.sh", "kill -9 $$");
  r = Probe({{"command", Path("killed.sh")}});
  EXPECT_EQ(r.message, "exec: exit code -1 (stderr: )");

  Script("long.sh", "i=0; while [ $i -lt 100 ]; do echo 'line of error output' >&2; i=$((i+1)); done; exit 1");
  r = Probe({{"command", Path("long.sh")}});
  std::string expected_err;
  while (expected_err.size() < 500) expected_err += "line of error output\n";
  expected_err.resize(500);
  std::string shown;
  for (char c : expected_err) shown += c == '\n' ? std::string("\\n") : std::string(1, c);
  EXPECT_EQ(r.message, "exec: exit code 1 (stderr: " + shown + "...)");

  r = Probe({{"argv", {Path("missing.sh")}}});
  EXPECT_EQ(r.status, "crit");
  EXPECT_EQ(r.message, "exec: start failed: fork/exec " + Path("missing.sh") + ": no such file or directory");
  r = Probe({{"command", "no-such-program-bc7"}});
  EXPECT_EQ(r.message, "exec: start failed: exec: \"no-such-program-bc7\": executable file not found in $PATH");
  r = Probe({{"command", Path("fail.sh")}, {"working_directory", "/no/such/dir"}});
  EXPECT_EQ(r.message, "exec: start failed: chdir /no/such/dir: no such file or directory");
}

TEST_F(Exec, OutputBeyondTheLimitsIsDroppedWithoutBlockingTheChild) {
  // 4 MiB of standard output and 1 MiB of error output, then exit 0: the
  // child finishes, the cut document fails to decode.
  Script("flood.sh", "head -c 1048576 /dev/zero >&2; printf '{\"channels\":['; "
                     "head -c 4194304 /dev/zero | tr '\\0' ' '; echo ']}'");
  auto r = Probe({{"command", Path("flood.sh")}});
  EXPECT_EQ(r.status, "crit");
  EXPECT_TRUE(r.message.starts_with("exec: parse stdout JSON: ")) << r.message.substr(0, 200);
  EXPECT_LT(r.message.size(), 1200u);
}

TEST_F(Exec, TimeoutKillsTheWholeProcessGroup) {
  // The script starts a grandchild that would outlive it and keep its output
  // open; the time-out must end both.
  Script("hang.sh", "echo started >&2; sleep 30 & echo $! > " + Path("grandchild.pid") + "; wait");
  // The context ends once the script has started its grandchild (its pid
  // file says so), however long the machine takes to get there.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread ender([&, cancel = cancel] {
    testing::WaitUntil([&] { return !ReadFile(Path("grandchild.pid")).empty(); },
                       seconds(60));
    cancel();
  });
  auto start = steady_clock::now();
  auto r = Probe({{"command", Path("hang.sh")}}, ctx);
  ender.join();
  EXPECT_LT(steady_clock::now() - start, seconds(25));  // not the grandchild's 30 s
  EXPECT_EQ(r.status, "crit");
  EXPECT_EQ(r.message, "exec: timed out after 15s (stderr: started)");
  int grandchild = std::stoi(ReadFile(Path("grandchild.pid")));
  // Killed (the signal is delivered asynchronously): gone, or a zombie
  // waiting for the reaper of orphans.
  auto dead = [&] {
    std::string stat = ReadFile("/proc/" + std::to_string(grandchild) + "/stat");
    return stat.empty() || stat.find(") Z") != std::string::npos;
  };
  testing::WaitUntil(dead, seconds(30));
  EXPECT_TRUE(dead());
  cancel();

  Script("slow.sh", "sleep 5; echo '{}'");
  start = steady_clock::now();
  r = Probe({{"command", Path("slow.sh")}, {"timeout_seconds", 1}});
  EXPECT_EQ(r.message, "exec: timed out after 1s (stderr: )");
  EXPECT_LT(steady_clock::now() - start, seconds(3));
}

}  // namespace
}  // namespace bc::plugins
