// Test support: a program started as a child with an environment of the
// test's choosing, its standard error kept in a file of its own.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "base/uuid.h"

namespace bc {

using namespace std::chrono_literals;

// A child program with its standard error in a file of its own.
class Child {
 public:
  Child(const std::string& path, const std::vector<std::string>& env, const std::string& name,
        const std::vector<std::string>& args = {}) {
    log_ = "/tmp/bc-e2e-" + name + "-" + NewUUID() + ".log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    out_ = "/tmp/bc-e2e-" + name + "-" + NewUUID() + ".out";
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::unlink(log_.c_str());
    ::unlink(out_.c_str());
  }
  bool started() const { return pid_ > 0; }
  bool running() {
    if (pid_ <= 0) return false;
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      status_ = st;
      return false;
    }
    return true;
  }
  // Sends SIGTERM (or `sig`) and waits up to `limit` for the exit status
  // (-1 if none).
  int Terminate(std::chrono::milliseconds limit, int sig = SIGTERM) {
    if (pid_ <= 0) return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    ::kill(pid_, sig);
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end;) {
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  // Kills the program at once (SIGKILL) and waits for its end.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
  }
  // Waits up to `limit` for the program to end on its own; its exit status,
  // or -1.
  int Wait(std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit;;) {
      if (!running()) return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
      if (std::chrono::steady_clock::now() >= end) return -1;
      std::this_thread::sleep_for(20ms);
    }
  }
  // Standard error and standard output so far.
  std::string Log() const { return Read(log_); }
  std::string Out() const { return Read(out_); }

 private:
  static std::string Read(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  pid_t pid_ = -1;
  int status_ = 0;
  std::string log_, out_;
};

// The few variables of the test's own environment a child keeps.
inline std::vector<std::string> BaseEnv() {
  std::vector<std::string> env;
  for (const char* keep : {"PATH", "TMPDIR", "LANG", "TZ"}) {
    if (auto v = Getenv(keep); !v.empty()) env.push_back(std::string(keep) + "=" + v);
  }
  return env;
}

}  // namespace bc
