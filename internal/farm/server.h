// The farm's HTTP side: the router with its routes and farm-secret guard,
// the health checker, the fan-out reads, the write proxy and the status
// page behind the fallback. Built on the HTTP frame that it shares with the
// control server (internal/http), with which it shares nothing else.
//
// Routes (JSON answers; members of objects built on the spot sorted):
//   GET /farm/health                     {"nodes_healthy","nodes_total","status":"ok"}
//   GET /api/farm/status, /api/farm/nodes {"nodes":[NodeStatus...]}
//   GET /api/farm/health                 as /farm/health
//   GET /api/farm/devices|sensors|alerts {"<list>":[...],"errors":[...]} merged
//   GET /api/farm/stats                  {"errors":[...],"stats":{"<node id>":{...}}}
//   POST, PUT, DELETE, PATCH /api/farm/proxy   farm/proxy.h
//   anything else                        the status page (no guard)
//
// The /api/farm routes pass the farm-secret guard: "X-Farm-Secret", else
// "Authorization: Bearer <secret>", compared in constant time; 401
// {"error":"invalid or missing farm secret"}. Without a farm secret they are
// served only while the farm listens on a loopback address; otherwise they
// answer 403 and say how to set one.
//
// A fan-out read names its tenant in "X-Tenant-ID" or the query parameter
// `tenant_id`; the farm forwards it to every control server with the
// control secret, and answers 400 without one. It calls the healthy servers
// only: devices on "/api/devices", sensors on "/api/tenant/sensors", alerts
// on "/api/alerts" and the status summary on "/api/status". A call that
// fails sets "X-Partial-Results: true"; the reply is 200 whatever failed.
// The answers' room is kept for the next read (farm/bigbuf.h), up to
// kKeptAnswerRoom or max_answer_mib, whichever is less, and goes back to
// the system after kKeptAnswerQuiet without a read.
//
// Memory: an answer longer than max_answer_mib is not read on; its server
// is named in `errors` with "answer larger than <n> MiB". The answers of
// all reads under way, and what the merge keeps of them (the index of
// their records, mended and rewritten copies, the order of the alerts),
// are charged to one answer budget of 2 x nodes x
// max_answer_mib (farm/budget.h), twice what one read may need. Three
// quarters of it are kept for the oldest read under way; the reads behind
// it share the rest, and a read whose room does not fit waits its turn, in
// the order the reads came, within its fan-out time-out. One still waiting
// then is answered 503 {"error":"farm busy: ..."} and may be tried again.
// So the farm's memory above idle stays within (2 x nodes + 1) x
// max_answer_mib, with the room kept, and about 1 MiB per read under way.
// Lists and status summaries alike are written straight from the answers.
//
// Waiting never takes the farm's answers away: at most kMaxReads fan-out
// reads and kMaxWrites proxied writes are under way at once, each holding a
// handler until its reply is written; one more read is answered 503
// {"error":"farm busy: <n> reads under way; try again"} at once, one more
// write 503 {"error":"farm busy: <n> writes under way; try again"}, and the
// HTTP server keeps kSpareHandlers more for everything else (the page, the
// refusals). A write to a member that never answers ends with its 502 at
// the proxy's time-out, long before the server's own limit for the answer.
// The health and status routes run on the event loop and answer whatever
// the reads and writes are doing.
//
// Life cycle: New -> StartAddr (blocks while serving, in a task of its own)
// -> Shutdown (from the main task). Shutdown before StartAddr has opened its
// listener makes StartAddr return without listening.
//
// Thread-safety: the configuration is read-only after New; handlers run
// concurrently on the HTTP server's workers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/loop.h"
#include "base/worker_pool.h"
#include "farm/bigbuf.h"
#include "farm/budget.h"
#include "farm/config.h"
#include "farm/health.h"
#include "farm/http.h"
#include "farm/merge.h"
#include "http/router.h"
#include "http/server_options.h"

namespace bc::http {
class HttpServer;
}
namespace bc::net {
class HttpShare;
}

namespace bc::farm {

// The control routes the fan-out reads call.
inline constexpr std::string_view kDevicesPath = "/api/devices";
inline constexpr std::string_view kSensorsPath = "/api/tenant/sensors";
inline constexpr std::string_view kAlertsPath = "/api/alerts";
inline constexpr std::string_view kStatusPath = "/api/status";

class Server {
 public:
  // The answers' room kept between fan-out reads, and the quiet period
  // after which all of it goes back to the system.
  static constexpr size_t kKeptAnswerRoom = size_t{256} << 20;
  static constexpr std::chrono::seconds kKeptAnswerQuiet{5};
  // Fan-out reads and proxied writes under way at once, each holding a
  // handler of the HTTP server from its start to the end of its reply; the
  // server has kSpareHandlers more for the page and the refusals.
  static constexpr int kMaxReads = 8;
  static constexpr int kMaxWrites = 8;
  static constexpr int kSpareHandlers = 8;

  // Fails when the page's files are missing from the program
  // ("brindlecot-farm: failed to sub web embed: ...") or the route table is
  // inconsistent. The loop carries the health checker's timer.
  static StatusOr<std::unique_ptr<Server>> New(FarmConfig cfg, Loop& loop);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The first health pass, the periodic checker (until `ctx` ends), then
  // listening on `addr` and serving until Shutdown. "listen tcp ..." when
  // the address cannot be used; success after an orderly Shutdown.
  Status StartAddr(const Context& ctx, const std::string& addr);

  // Stops listening and lets open requests finish until `ctx` ends.
  Status Shutdown(const Context& ctx);

  // The bound port once listening; 0 before.
  uint16_t Port() const { return port_.load(); }

  HealthChecker& health() { return *hc_; }
  // What the answers of the reads under way hold (tests).
  const AnswerBudget& answer_budget() const { return budget_; }
  AnswerBudget& answer_budget() { return budget_; }
  const FarmConfig& config() const { return cfg_; }
  // The route table, for serving a request in process (tests).
  const http::Router& router() const { return router_; }

 private:
  Server(FarmConfig cfg, Loop& loop);
  Status Build();
  void RegisterRoutes();

  void HandleHealth(http::Request& req, http::Response& res);
  void HandleStatus(http::Request& req, http::Response& res);
  void HandleList(http::Request& req, http::Response& res, std::string_view path,
                  std::string_view member, bool newest_first);
  void ReplyList(http::Response& res, const std::vector<FanoutResult>& results, std::string_view member,
                 bool newest_first, ReadAccount& account);
  void HandleStats(http::Request& req, http::Response& res);

  // A read's place among the kMaxReads, or a write's among the
  // kMaxWrites; none left: 503 "farm busy" at once.
  class Place;
  bool TakeReadPlace(std::optional<Place>& place, http::Response& res);
  bool TakeWritePlace(std::optional<Place>& place, http::Response& res);
  // A 200 JSON reply of `length` bytes, handed out in pieces by `write`
  // and streamed through one reused buffer.
  using PieceSink = std::function<void(std::string_view)>;
  void ReplyInPieces(http::Response& res, size_t length, const std::function<void(const PieceSink&)>& write);

  // The answers of one read: kept in buffers_, bounded and charged to
  // `account`.
  AnswerRoom Room(ReadAccount& account);
  // 503 "farm busy" for a read whose account was refused.
  void ReplyBusy(http::Response& res);

  const FarmConfig cfg_;
  const size_t max_answer_;  // bytes
  AnswerBudget budget_;      // the room of all reads' answers
  std::atomic<int> reads_{0};   // fan-out reads holding a place
  std::atomic<int> writes_{0};  // proxied writes holding a place
  std::atomic<bool> open_without_secret_{false};  // listening on loopback
  std::unique_ptr<net::HttpShare> share_;  // connections to the control servers
  BufferPool buffers_;  // room for the answers, kept between reads (outlives calls_)
  WorkerPool calls_;  // the probes and the fan-out calls (destroyed before share_)
  std::unique_ptr<HealthChecker> hc_;
  http::Router router_;
  http::HttpServerOptions http_opts_;

  std::mutex mu_;  // guards http_ and shut_
  std::unique_ptr<http::HttpServer> http_;
  bool shut_ = false;
  std::atomic<uint16_t> port_{0};
};

// Whether a listen address names only loopback interfaces ("127.0.0.1:x",
// "[::1]:x", "localhost:x"); ":x" and other hosts do not.
bool IsLoopbackListenAddress(std::string_view addr);

}  // namespace bc::farm
