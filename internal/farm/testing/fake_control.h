// Test support: stand-ins for control servers on loopback ports (FakeControl)
// and the farm itself served on a loopback port (RunFarm).
//
// A FakeControl answers every request with what its handler writes and
// records what it received. A handler may wait at the gate (WaitGate) to
// play a server that does not answer; the gate opens when the test calls
// OpenGate or the fake is destroyed, so no request outlives it.
//
// A SilentPeer is a server that never answers at all: it accepts every
// connection and reads its request, then holds it until the caller gives
// up. Its own HTTP server has no worker or limit to run out of.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/loop.h"
#include "base/strings.h"
#include "farm/server.h"
#include "http/router.h"
#include "http/testing/serve_router.h"
#include "testing/free_port.h"
#include "testing/peers.h"

namespace bc::farm::testing {

using ::bc::testing::FreePort;

class FakeControl {
 public:
  struct Seen {
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    // The first value of a header ("" when absent).
    std::string Header(const std::string& name) const {
      std::string lower = ToLower(name);
      for (const auto& [n, v] : headers) {
        if (n == lower) return v;
      }
      return "";
    }
    bool Has(const std::string& name) const {
      std::string lower = ToLower(name);
      return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == lower; });
    }
  };
  using Handler = std::function<void(const Seen&, http::Response&)>;

  explicit FakeControl(Handler h) : handler_(std::move(h)) {
    router_.NoRoute([this](http::Request& req, http::Response& res) {
      Seen s;
      s.method = std::string(req.Method());
      s.target = std::string(req.msg.target());
      s.body = req.Body();
      for (const auto& f : req.msg) s.headers.emplace_back(ToLower(f.name_string()), std::string(f.value()));
      {
        std::lock_guard lk(mu_);
        seen_.push_back(s);
      }
      handler_(s, res);
    });
    http::HttpServerOptions o;
    o.workers = 16;
    serve_ = std::make_unique<http::testing::ServeRouter>(router_, o);
  }
  ~FakeControl() {
    OpenGate();
    serve_.reset();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(serve_->port()); }
  uint16_t port() const { return serve_->port(); }

  std::vector<Seen> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  // The targets requested, in order, without the health probes.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    for (const auto& s : seen()) {
      if (s.target != "/health") out.push_back(s.method + " " + s.target);
    }
    return out;
  }

  void WaitGate() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }
  void OpenGate() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  Handler handler_;
  http::Router router_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::vector<Seen> seen_;
  std::unique_ptr<http::testing::ServeRouter> serve_;
};

class SilentPeer {
 public:
  SilentPeer() : server_([this](bc::testing::Conn& c) { Hold(c); }) {}

  bool ok() const { return server_.port() != 0; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

  // Requests other than health probes: held now, the most held at once, and
  // all that arrived.
  int Held() const {
    std::lock_guard lk(mu_);
    return held_;
  }
  int MostHeld() const {
    std::lock_guard lk(mu_);
    return most_held_;
  }
  int Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  // Reads the request's head, then everything else until the caller closes
  // (or the server shuts the connection down).
  void Hold(bc::testing::Conn& c) {
    std::string head;
    bool counted = false;
    char buf[4096];
    for (;;) {
      const size_t n = c.Read(buf, sizeof buf);
      if (n == 0) break;
      if (counted || head.find("\r\n\r\n") != std::string::npos) continue;
      head.append(buf, n);
      if (head.find("\r\n\r\n") == std::string::npos || head.starts_with("GET /health ")) continue;
      std::lock_guard lk(mu_);
      counted = true;
      ++requests_;
      most_held_ = std::max(most_held_, ++held_);
    }
    std::lock_guard lk(mu_);
    if (counted) --held_;
  }

  mutable std::mutex mu_;  // guards the counts
  int held_ = 0, most_held_ = 0, requests_ = 0;
  bc::testing::TcpServer server_;  // last: its threads stop before the counts go
};

// The farm serving on 127.0.0.1 (or `addr`) in a thread of its own; its
// first health pass has run when the constructor returns. Port() is 0 when
// it did not start.
class RunFarm {
 public:
  explicit RunFarm(FarmConfig cfg, std::string addr = "127.0.0.1:0") {
    auto built = Server::New(std::move(cfg), loop_);
    if (!built) {
      error_ = built.error().Message();
      return;
    }
    server_ = std::move(*built);
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx, addr] {
      auto st = server_->StartAddr(ctx, addr);
      std::lock_guard lk(mu_);
      if (!st) error_ = st.error().Message();
      done_ = true;
    });
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < end;) {
      if (server_->Port() != 0) break;
      {
        std::lock_guard lk(mu_);
        if (done_) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~RunFarm() {
    if (!server_) return;
    auto [ctx, release] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    (void)server_->Shutdown(ctx);
    release();
    cancel_();
    thread_.join();
  }

  uint16_t Port() const { return server_ ? server_->Port() : 0; }
  Server& server() { return *server_; }
  std::string error() {
    std::lock_guard lk(mu_);
    return error_;
  }

 private:
  AsioLoop loop_;
  std::unique_ptr<Server> server_;
  std::function<void()> cancel_;
  std::thread thread_;
  std::mutex mu_;
  bool done_ = false;
  std::string error_;
};

}  // namespace bc::farm::testing
