// The HTTP/1.1 server under the router: Boost.Beast sessions on an Asio
// event loop run by a few threads, with every handler chain run on a bounded
// worker pool so that a handler blocking on the store never stalls the loop.
//
// Limits (all measured per request):
// - the request headers must arrive within `read_header` of the first byte
//   (of the connection's acceptance for its first request);
// - the whole request, body included, within `read`;
// - the response must be written within `write` of the headers being read;
// - a keep-alive connection may wait `idle` for its next request;
// - headers are capped at `max_header_bytes` (431) and bodies at
//   `max_body_bytes` or the route's own cap (413 {"error":"request body too
//   large"}). Malformed requests get 400 and the connection is closed.
// A connection carries at most one request in flight, and every request
// is answered before its answer's deadline, never closed without one
// (unless its client goes away or the server is forced down):
// - A chain that waited for a free worker through half of `write` (a
//   second at least) is not run: the request is answered 503
//   {"error":"server busy: no handler free in time; try again"}.
// - A handler's context ends a reserve before the answer's deadline (a
//   tenth of `write`, one to five seconds; 27 s of the default 30 s), with
//   ErrDeadlineExceeded as its reason, so that store calls under it end and
//   the handler answers its own error in time; it also ends when the chain
//   returns, or when the server is forced down.
// - A handler that has still not answered half the reserve before the
//   deadline (it ignores its context) is answered in its place: 504
//   {"error":"request timed out: the server could not answer within its 30s
//   limit"}. Its own answer is dropped when it comes. A streamed answer
//   whose head has gone out cannot be replaced: it is cut at the deadline.
// The frame's own answers close the connection after them.
//
// Threads: the server runs `io_threads` event loops, one thread each, and
// hands every accepted connection to the next loop in turn; a connection
// lives on its loop for good, so its steps need no lock. A route marked
// `nonblocking` runs its chain right there on the loop thread; one marked
// `probe_lane` is handed to the probe lane, a few threads apart from the
// workers (`probe_lane_threads`), so that it is answered while every
// worker is held; every other chain is handed to the worker pool. Their
// answers are handed back to the connection's loop.
//
// Shutdown stops accepting, closes idle connections at once, lets the open
// requests finish (their connections close after the answer) and waits for
// them until the context ends; then it forces every connection closed,
// cancels the requests' context and gives the context's error.
//
// Thread-safety: Listen, Serve and Shutdown may be called from different
// threads; Serve blocks until Shutdown has run.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "base/worker_pool.h"
#include "http/router.h"
#include "http/server_options.h"

namespace bc::http {

// Splits a Go-style listening address ("host:port", ":port", "[v6]:port").
// "listen tcp abc: address abc: missing port in address" and the like.
struct ListenAddress {
  std::string host;  // empty: every interface
  std::string port;
};
StatusOr<ListenAddress> SplitListenAddress(std::string_view addr);

class HttpServer {
 public:
  HttpServer(const Router& router, HttpServerOptions opts);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens. "listen tcp <addr>: <cause>" on failure.
  Status Listen(std::string_view addr);

  // The bound port once listening (tests listen on port 0).
  uint16_t LocalPort() const { return local_port_.load(); }

  // Accepts and serves until Shutdown; returns no error after a shutdown.
  Status Serve();

  Status Shutdown(const Context& ctx);

  // Number of open connections (for tests and the shutdown wait).
  size_t OpenConnections();

 private:
  class Session;
  friend class Session;

  void Accept();
  void Register(const std::shared_ptr<Session>& s);
  void Unregister(Session* s);
  bool stopping() const { return stopping_.load(); }

  const Router& router_;
  HttpServerOptions opts_;

  // Declared before the loop so that sessions destroyed with the loop can
  // still unregister.
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions_;

  std::pair<Context, CancelFunc> root_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint16_t> local_port_{0};

  // The event loops and the acceptor (Asio stays out of this header).
  struct Loops;
  std::unique_ptr<Loops> loops_;
  WorkerPool pool_;
  WorkerPool probe_lane_;  // the chains of `probe_lane` routes
};

}  // namespace bc::http
