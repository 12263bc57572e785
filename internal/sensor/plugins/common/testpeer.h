// Test support for plugins that need a real peer: temporary folders, free
// loopback ports, daemons started from the installed Debian packages, and a
// tiny scripted TCP peer for protocol details a real server cannot show.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace bc::plugins::testpeer {

// A fresh folder under TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `content` to path()/name with the given mode; gives the full path.
  std::string Write(const std::string& name, const std::string& content, int mode = 0600) const;

 private:
  std::string path_;
};

// A loopback port that was free a moment ago (SOCK_STREAM or SOCK_DGRAM).
int FreePort(int socktype, const char* host = "127.0.0.1");

// True when the program exists and is executable.
bool Installed(const std::string& program);

// A child process, stopped (SIGTERM, then SIGKILL) and reaped on
// destruction. Its standard output and error go to `log_path`.
class Daemon {
 public:
  Daemon() = default;
  ~Daemon() { Stop(); }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  bool Start(const std::vector<std::string>& argv, const std::string& log_path,
             const std::map<std::string, std::string>& env = {});
  void Stop();
  bool Running();
  // Waits for the process to end by itself: its exit status, or -1 when it
  // did not end within `limit` (it is then stopped).
  int WaitExit(std::chrono::milliseconds limit);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int exit_status_ = -1;
};

// Polls `ready` until it holds or `limit` passes.
bool WaitUntil(const std::function<bool()>& ready,
               std::chrono::milliseconds limit = std::chrono::seconds(15));

// True when a TCP connect to host:port succeeds.
bool TcpOpen(int port, const char* host = "127.0.0.1");

// Reads a whole file ("" when it cannot).
std::string ReadFile(const std::string& path);

// A one-connection-at-a-time TCP peer on loopback that runs `serve` with
// each accepted socket (blocking, with a 10 s receive time-out). Stops on
// destruction.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::function<void(int fd)> serve, const char* host = "127.0.0.1");
  ~ScriptedPeer();
  int port() const { return port_; }

  // Helpers for `serve`: read until `n` bytes or until `until` is seen (or
  // the peer closes / times out); write all.
  static std::string ReadN(int fd, size_t n);
  static std::string ReadUntil(int fd, const std::string& until);
  static void WriteAll(int fd, const std::string& data);

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> conn_fd_{-1};
  std::thread thread_;
  std::function<void(int)> serve_;
};

}  // namespace bc::plugins::testpeer
