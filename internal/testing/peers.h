// Real local peers for tests and benchmarks of several subsystems: daemons
// started from the installed packages, TCP listeners and scripted peers, a
// throwaway certificate authority, TLS and HTTP(S) servers and temporary
// directories. Everything listens on loopback with a port that the
// kernel picks, so tests can run in parallel.
//
// Test code only: servers use a thread per connection, which is fine for a
// handful of connections and never done by the plugins themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/free_port.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace bc::testing {

// A private temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `content` to path()/name and returns the full path.
  std::string Write(const std::string& name, const std::string& content, int mode = 0644) const;

 private:
  std::string path_;
};

class TcpServer;

// A child process for a test, stopped (SIGTERM, then SIGKILL after two
// seconds) and reaped on destruction. The child is killed with the test
// process too, so no peer outlives a crashed or killed test.
class Daemon {
 public:
  Daemon() = default;
  ~Daemon() { Stop(); }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Starts `argv`; argv[0] is looked up with FindProgram unless it names a
  // path. Standard output and error are appended to `log_path` (the test's
  // own when empty); `env` adds to or replaces the test's environment.
  // False when the program is missing or cannot be started.
  bool Start(const std::vector<std::string>& argv, const std::string& log_path = "",
             const std::map<std::string, std::string>& env = {});
  void Stop();
  // True while it runs.
  bool Running();
  // Waits for the process to end by itself: its exit status, or -1 when it
  // did not end within `limit` (it is then stopped).
  int WaitExit(std::chrono::milliseconds limit);
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int exit_status_ = -1;
};

// Full path of an executable program: `name` itself when it holds a '/',
// else the first match on PATH, /usr/sbin or /sbin; empty when absent.
std::string FindProgram(const std::string& name);

// A loopback port that is free for both UDP and TCP at the time of the call.

// Polls `ready` until it holds or `limit` passes.
bool WaitUntil(const std::function<bool()>& ready,
               std::chrono::milliseconds limit = std::chrono::seconds(15));

// True when a TCP connect to host:port succeeds.
bool TcpOpen(int port, const char* host = "127.0.0.1");

// Reads a whole file ("" when it cannot).
std::string ReadFile(const std::string& path);

// A one-connection-at-a-time TCP peer on loopback that runs `serve` with
// each accepted socket (blocking, with a 10 s receive time-out), for
// protocol details a real server cannot show. Stops on destruction.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::function<void(int fd)> serve, const char* host = "127.0.0.1");
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;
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

// One accepted connection, plain or TLS.
class Conn {
 public:
  Conn(int fd, SSL* ssl, TcpServer* server) : fd_(fd), ssl_(ssl), server_(server) {}
  int fd() const { return fd_; }
  TcpServer& server() const { return *server_; }
  // Reads up to `n` bytes; 0 on end of stream or error.
  size_t Read(char* buf, size_t n);
  bool WriteAll(std::string_view data);

 private:
  int fd_;
  SSL* ssl_;
  TcpServer* server_;
};

// A TCP (optionally TLS) listener on loopback. Each accepted connection runs
// `handler` on a thread of its own and is closed afterwards. The destructor
// stops accepting, shuts every open connection down and joins the threads.
class TcpServer {
 public:
  using Handler = std::function<void(Conn&)>;
  explicit TcpServer(Handler handler, const std::string& host = "127.0.0.1",
                     SSL_CTX* tls = nullptr);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  // Set once the server stops; handlers that wait use it to end early.
  bool stopping() const { return stop_.load(); }
  // Sleeps up to `d`, ending early when the server stops.
  void Sleep(std::chrono::milliseconds d);

 private:
  void AcceptLoop();
  Handler handler_;
  SSL_CTX* tls_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<int> open_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> threads_;  // finished ones are joined as new ones start
  std::thread acceptor_;
};

// A listener on 127.0.0.1 whose accept queue is full and that never accepts:
// connecting to it hangs until the caller gives up.
class BlackholeListener {
 public:
  BlackholeListener();
  ~BlackholeListener();
  int port() const { return port_; }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// PEM texts of a certificate and its private key.
struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

// A throwaway certificate authority.
class CertAuthority {
 public:
  CertAuthority();
  ~CertAuthority();
  CertAuthority(const CertAuthority&) = delete;
  CertAuthority& operator=(const CertAuthority&) = delete;
  const std::string& cert_pem() const { return pem_; }
  // A server certificate for `names` (DNS names or IP literals), valid from
  // `not_before` to `not_after` (Unix seconds).
  KeyPair Issue(const std::vector<std::string>& names, std::time_t not_before,
                std::time_t not_after) const;

 private:
  void* key_ = nullptr;   // EVP_PKEY
  void* cert_ = nullptr;  // X509
  std::string pem_;
};

// A self-signed server certificate.
KeyPair SelfSigned(const std::vector<std::string>& names, std::time_t not_before,
                   std::time_t not_after);

// A server-side TLS context for `kp`.
std::shared_ptr<SSL_CTX> ServerTLS(const KeyPair& kp);

struct HttpRequest {
  std::string method, target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::vector<std::string> header_names;       // as sent, in order
  std::string body;
  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
  }
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // before the response head is sent
};

// A small HTTP/1.1 server with keep-alive, plain or TLS.
class HttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  explicit HttpServer(Handler handler, std::shared_ptr<SSL_CTX> tls = nullptr);
  ~HttpServer();
  int port() const { return server_->port(); }
  // "http://127.0.0.1:<port>" + path (https with TLS).
  std::string URL(const std::string& path = "/") const;
  int connections() const { return server_->accepted(); }
  int requests() const { return requests_.load(); }
  HttpRequest last() const;

 private:
  void Serve(Conn& c);
  Handler handler_;
  std::shared_ptr<SSL_CTX> tls_;
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;
  HttpRequest last_;
  std::unique_ptr<TcpServer> server_;  // last: stopped before the rest goes
};

}  // namespace bc::testing
