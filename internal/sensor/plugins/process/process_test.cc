#include "sensor/plugins/process/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "sensor/plugins/process/snapshot.h"
#include "testing/peers.h"

extern char** environ;

namespace bc::plugins {
namespace {

sensor::Result Probe(const std::string& target, sensor::Params p) {
  auto r = process::New()->Check(Context::Background(), target, p);
  EXPECT_TRUE(r.has_value());
  return *r;
}

TEST(ProcessMatches, CaseSensitiveSubstring) {
  struct Case {
    const char *image, *second, *wanted;
    bool match;
  } cases[] = {
      {"sqlservr.exe", "", "sql", true}, {"SQLAgent.exe", "", "sql", false},
      {"nginx", "", "", false},          {"bash", "/usr/bin/nginx -g", "nginx", true},
      {"nginx", "", "nginx", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(process::ProcessMatches(c.image, c.second, c.wanted), c.match) << c.image << "/" << c.wanted;
}

TEST(ProcessSnapshot, StepErrors) {
  auto missing = process::ProcessSnapshot::Take("/no/such/proc");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "CreateToolhelp32Snapshot: open /no/such/proc: no such file or directory");
  testing::TempDir empty;
  auto snap = process::ProcessSnapshot::Take(empty.path());
  ASSERT_TRUE(snap);
  auto first = snap->First();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "Process32First: no process entries");
}

// The image name of each entry: the executable's name where the agent may
// read it, else the command line's program (an agent that is not root sees
// other users' processes so; "comm" cuts names at 15 characters), else
// "comm" (kernel threads have no command line).
TEST(ProcessSnapshot, ImageNameFallsBackToTheFullCommandLine) {
  testing::TempDir root;
  auto put = [&](const std::string& rel, std::string_view bytes) {
    auto path = std::filesystem::path(root.path()) / rel;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  };
  std::filesystem::create_directories(std::filesystem::path(root.path()) / "11");
  std::filesystem::create_symlink("/usr/sbin/nginx-with-a-long-name",
                                  std::filesystem::path(root.path()) / "11" / "exe");
  put("11/comm", "nginx-with-a-lo\n");
  put("22/comm", "metrics-collect\n");
  put("22/cmdline", std::string_view("/opt/bin/metrics-collector-daemon\0--fast\0", 42));
  put("33/comm", "kworker/0:1\n");
  put("33/cmdline", "");
  put("self/comm", "not a process\n");

  auto snap = process::ProcessSnapshot::Take(root.path());
  ASSERT_TRUE(snap);
  std::map<int, std::string> got;
  auto first = snap->First();
  ASSERT_TRUE(first) << first.error().Message();
  got[first->pid] = first->image;
  for (;;) {
    auto next = snap->Next();
    ASSERT_TRUE(next);
    if (!*next) break;
    got[(*next)->pid] = (*next)->image;
  }
  EXPECT_EQ(got, (std::map<int, std::string>{{11, "nginx-with-a-long-name"},
                                             {22, "metrics-collector-daemon"},
                                             {33, "kworker/0:1"}}));
}

// Copies of a small program under a name no other process has, started a
// few times and ended with the fixture.
class ProcessCount : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    name_ = fmt::format("bcproc{}x{}", ::getpid(), rd() % 100000);
    exe_ = dir_.path() + "/" + name_;
    std::filesystem::copy_file("/bin/sleep", exe_);
    ::chmod(exe_.c_str(), 0755);
  }
  void TearDown() override {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      int st;
      ::waitpid(pid, &st, 0);
    }
  }
  void Start(int n) {
    for (int i = 0; i < n; ++i) {
      char* argv[] = {exe_.data(), const_cast<char*>("60"), nullptr};
      pid_t pid;
      ASSERT_EQ(::posix_spawn(&pid, exe_.c_str(), nullptr, nullptr, argv, environ), 0);
      pids_.push_back(pid);
    }
    // Wait until each child runs the copied program (the exec finished).
    for (pid_t pid : pids_) {
      for (int i = 0; i < 200; ++i) {
        char buf[4096];
        ssize_t k = ::readlink(fmt::format("/proc/{}/exe", pid).c_str(), buf, sizeof buf);
        if (k > 0 && std::string(buf, static_cast<size_t>(k)).ends_with(name_)) break;
        ::usleep(5000);
      }
    }
  }
  testing::TempDir dir_;
  std::string name_, exe_;
  std::vector<pid_t> pids_;
};

TEST_F(ProcessCount, CountsRunningProcessesByImageName) {
  Start(3);
  auto r = Probe(name_, {});
  EXPECT_EQ(r.status, "ok");
  EXPECT_EQ(r.value, 3);
  EXPECT_EQ(r.unit, "count");
  EXPECT_EQ(r.message, fmt::format("process \"{}\": 3 running (min_count=1)", name_));
  EXPECT_EQ(r.channels, (std::map<std::string, double>{{"process_count", 3}}));

  struct Case {
    sensor::Params params;
    const char* status;
    double count;
    int64_t min;
  } cases[] = {
      {{{"name", " " + name_ + " "}, {"min_count", "3"}}, "ok", 3, 3},
      {{{"name", name_}, {"min_count", "4"}}, "crit", 3, 4},
      {{{"name", name_.substr(2)}, {"min_count", " 2 "}}, "ok", 3, 2},
      {{{"name", "BC" + name_.substr(2)}}, "crit", 0, 1},
      {{{"name", name_}, {"min_count", "0"}}, "ok", 3, 1},
      {{{"name", name_}, {"min_count", "+3"}}, "ok", 3, 1},
      {{{"name", name_}, {"min_count", "3x"}}, "ok", 3, 1},
  };
  for (const auto& c : cases) {
    auto r = Probe("ignored-target", c.params);
    EXPECT_EQ(r.status, c.status) << c.params.at("name");
    EXPECT_EQ(r.value, c.count);
    EXPECT_TRUE(r.message.ends_with(fmt::format("running (min_count={})", c.min))) << r.message;
  }
}

TEST(Process, NameRequiredAndOwnProcessCounts) {
  auto r = Probe("", {{"name", "  "}});
  EXPECT_EQ(r.status, "unknown");
  EXPECT_EQ(r.message, "process: name parameter is required");
  EXPECT_TRUE(r.channels.empty());
  // With no process of the name, "0" for the minimum still means 1.
  r = Probe("no-process-has-this-name-7f3a", {{"min_count", "0"}});
  EXPECT_EQ(r.status, "crit");
  EXPECT_EQ(r.value, 0);
  r = Probe("plugin_process_test", {});
  EXPECT_EQ(r.status, "ok");
  EXPECT_GE(r.value, 1);
}

}  // namespace
}  // namespace bc::plugins
