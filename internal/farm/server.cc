#include "farm/server.h"

#include <openssl/crypto.h>

#include <algorithm>

#include <boost/asio/ip/address.hpp>

#include "base/json.h"
#include "base/log.h"
#include "farm/bigbuf.h"
#include "farm/fanout.h"
#include "farm/merge.h"
#include "farm/proxy.h"
#include "http/http_server.h"
#include "http/middleware.h"
#include "http/static_files.h"
#include "net/httpclient.h"

namespace bc::farm {

// The status page's files as compiled into the program (generated at build).
std::vector<http::EmbeddedFile> FarmWebFiles();

namespace {

using http::Handler;
using http::Middleware;
using http::Next;
using http::Request;
using http::Response;

constexpr std::string_view kFarmSecretRefused = "invalid or missing farm secret";
constexpr std::string_view kNoFarmSecret =
    "the farm has no farm secret: its /api/farm routes are served only while it listens on "
    "loopback; set farm_secret in the configuration file or FARM_SECRET";

bool SecretMatches(std::string_view presented, std::string_view secret) {
  if (presented.size() != secret.size()) return false;
  return CRYPTO_memcmp(presented.data(), secret.data(), secret.size()) == 0;
}

// The farm-secret guard of the /api/farm group.
Middleware FarmSecretAuth(std::string secret, const std::atomic<bool>& open_without_secret) {
  return [secret = std::move(secret), &open_without_secret](Request& req, Response& res, Next next) {
    if (secret.empty()) {
      if (!open_without_secret.load()) return res.Error(403, kNoFarmSecret);
      return next();
    }
    std::string presented = req.Header("X-Farm-Secret");
    if (presented.empty()) {
      std::string auth = req.Header("Authorization");
      if (auth.starts_with("Bearer ")) presented = auth.substr(7);
    }
    if (!SecretMatches(presented, secret)) return res.Error(401, kFarmSecretRefused);
    next();
  };
}

// The tenant a fan-out read lists: "X-Tenant-ID", else `tenant_id`.
// Answers 400 itself when there is none or it cannot be a header value.
std::optional<std::string> TenantOf(Request& req, Response& res) {
  std::string tenant = req.Header("X-Tenant-ID");
  if (tenant.empty()) tenant = req.Query("tenant_id");
  if (tenant.empty()) {
    res.Error(400, "tenant not named: send the X-Tenant-ID header or the tenant_id query parameter");
    return std::nullopt;
  }
  bool printable = tenant.size() <= 256 && std::all_of(tenant.begin(), tenant.end(), [](char c) {
                     return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
                   });
  if (!printable) {
    res.Error(400, "invalid tenant id");
    return std::nullopt;
  }
  return tenant;
}

void WriteErrors(JsonWriter& w, const std::vector<std::string>& errors) {
  if (!errors.empty()) w.StringList("errors", errors);
}

// What a merge keeps of a read's answers, charged to its account.
Charge ChargeTo(ReadAccount& account) {
  return [&account](size_t n) { return account.Charge(n); };
}

// The room of all reads' answers: twice what one read's answers take at
// their largest. Three quarters of it are kept for the oldest read under
// way: its answers at their largest, also while answers without a length
// are moved into larger room, with what the merge keeps of them. The reads
// behind it share the rest, the answers of half the nodes.
size_t AnswerBudgetFor(const FarmConfig& cfg) {
  return 2 * std::max<size_t>(cfg.nodes.size(), 1) * LargeRoom(cfg.MaxAnswerBytes());
}
size_t FirstReadRoom(size_t budget) { return budget - budget / 4; }

// When a read's waits for room end: its fan-out time-out from its start.
ReadAccount::Clock::time_point ReadDeadline(const FarmConfig& cfg) {
  return ReadAccount::Clock::now() + std::chrono::duration_cast<ReadAccount::Clock::duration>(cfg.fanout_timeout);
}

}  // namespace

bool IsLoopbackListenAddress(std::string_view addr) {
  auto split = http::SplitListenAddress(addr);
  if (!split || split->host.empty()) return false;
  if (split->host == "localhost") return true;
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(split->host, ec);
  return !ec && ip.is_loopback();
}

// One of `max` places counted in `held`, kept while a read or a write runs
// and writes its reply.
class Server::Place {
 public:
  Place(std::atomic<int>& held, int max) : held_(held) {
    int n = held_.load();
    while (n < max && !held_.compare_exchange_weak(n, n + 1)) {
    }
    taken_ = n < max;
  }
  ~Place() {
    if (taken_) held_.fetch_sub(1);
  }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  bool taken() const { return taken_; }

 private:
  std::atomic<int>& held_;
  bool taken_ = false;
};

Server::Server(FarmConfig cfg, Loop& loop)
    : cfg_(std::move(cfg)),
      max_answer_(cfg_.MaxAnswerBytes()),
      budget_(AnswerBudgetFor(cfg_), FirstReadRoom(AnswerBudgetFor(cfg_))),
      share_(std::make_unique<net::HttpShare>()),
      buffers_(loop, std::min(kKeptAnswerRoom, LargeRoom(max_answer_)), kKeptAnswerQuiet),
      // The calls of every read that holds a place, and a health pass (its
      // own task and a probe per node), never wait for a worker.
      calls_(std::max<int>(16, (kMaxReads + 1) * static_cast<int>(cfg_.nodes.size()) + 1), 0, "farm-calls"),
      hc_(std::make_unique<HealthChecker>(cfg_.nodes, loop, calls_)) {
  // Handlers for the reads and the writes that hold a place, and spare ones
  // for the rest, whatever the machine's size: a refusal never waits behind
  // reads and writes that wait on their servers.
  http_opts_.workers = kMaxReads + kMaxWrites + kSpareHandlers;
  // The server's own limit for writing an answer, counted from the
  // request's head, must leave a fan-out its whole time-out, and a proxied
  // write the time its body may take to arrive and then its own time-out,
  // each with time to spare for the answer (the 502 of a member that never
  // answered).
  using std::chrono::milliseconds;
  const milliseconds spare = std::chrono::seconds(10);
  const milliseconds read_need = std::chrono::duration_cast<milliseconds>(cfg_.fanout_timeout) + spare;
  const milliseconds write_need = http_opts_.limits.read + kProxyTimeout + spare;
  http_opts_.limits.write = std::max({http_opts_.limits.write, read_need, write_need});
}

Server::~Server() = default;

StatusOr<std::unique_ptr<Server>> Server::New(FarmConfig cfg, Loop& loop) {
  std::unique_ptr<Server> s(new Server(std::move(cfg), loop));
  if (auto st = s->Build(); !st) return Fail(st.error());
  return s;
}

Status Server::Build() {
  // No request logging; one recovery layer (500, empty body, the failure on
  // standard error).
  router_.Use(http::Recovery());
  RegisterRoutes();
  auto web = http::FileTree(FarmWebFiles()).Sub("web");
  if (!web) return Fail(Errorf("brindlecot-farm: failed to sub web embed: {}", web.error().Message()));
  Handler files = http::FileServer(std::move(*web));
  router_.NoRoute([files](Request& req, Response& res) {
    const std::string& p = req.path;
    if (p.ends_with(".js") || p.ends_with(".css") || p.ends_with(".ico")) return files(req, res);
    std::string original = std::move(req.path);
    req.path = "/";
    files(req, res);
    req.path = std::move(original);
  });
  if (router_.Err()) return Fail(*router_.Err());
  return Ok();
}

void Server::RegisterRoutes() {
  auto h = [this](void (Server::*fn)(Request&, Response&)) {
    return [this, fn](Request& req, Response& res) { (this->*fn)(req, res); };
  };
  // The health and status routes read the health table only: they run on
  // the event loop, so that reads under way never keep them waiting.
  const http::RouteOptions at_once{.nonblocking = true};
  http::RouteGroup root = router_.Root();
  root.Handle("GET", "/farm/health", {}, h(&Server::HandleHealth), at_once);

  http::RouteGroup api = router_.Group("/api/farm", {FarmSecretAuth(cfg_.farm_secret, open_without_secret_)});
  api.Handle("GET", "/status", {}, h(&Server::HandleStatus), at_once);
  api.Handle("GET", "/nodes", {}, h(&Server::HandleStatus), at_once);
  api.Handle("GET", "/health", {}, h(&Server::HandleHealth), at_once);
  api.GET("/stats", h(&Server::HandleStats));
  api.GET("/devices", [this](Request& req, Response& res) { HandleList(req, res, kDevicesPath, "devices", false); });
  api.GET("/sensors", [this](Request& req, Response& res) { HandleList(req, res, kSensorsPath, "sensors", false); });
  api.GET("/alerts", [this](Request& req, Response& res) { HandleList(req, res, kAlertsPath, "alerts", true); });
  // A write holds its place from the moment it is forwarded until its
  // reply is written; one that cannot be forwarded (400) takes none.
  auto proxy = [this](Request& req, Response& res) {
    std::optional<Place> place;
    HandleWriteProxy(cfg_, req, res, [&](Response& r) { return TakeWritePlace(place, r); });
  };
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH"}) api.Handle(method, "/proxy", {}, proxy);
}

void Server::HandleHealth(Request&, Response& res) {
  auto statuses = hc_->Statuses();
  auto healthy = std::count_if(statuses.begin(), statuses.end(), [](const NodeStatus& s) { return s.healthy; });
  JsonWriter w;
  w.BeginObject()
      .Member("nodes_healthy", [&](JsonWriter& v) { v.Int(healthy); })
      .Member("nodes_total", [&](JsonWriter& v) { v.Int(static_cast<int64_t>(statuses.size())); })
      .Str("status", "ok")
      .EndObject();
  res.JSONText(200, w.Take());
}

void Server::HandleStatus(Request&, Response& res) {
  auto statuses = hc_->Statuses();
  JsonWriter w;
  w.BeginObject().Key("nodes").BeginArray();
  for (const auto& s : statuses) WriteJson(w, s);
  w.EndArray().EndObject();
  res.JSONText(200, w.Take());
}

AnswerRoom Server::Room(ReadAccount& account) {
  return AnswerRoom{&buffers_, max_answer_, &account};
}

void Server::ReplyBusy(Response& res) {
  res.Error(503, fmt::format("farm busy: the answers of the reads under way would take more than {} MiB; "
                             "try again",
                             budget_.limit() >> 20));
}

bool Server::TakeReadPlace(std::optional<Place>& place, Response& res) {
  place.emplace(reads_, kMaxReads);
  if (place->taken()) return true;
  res.Error(503, fmt::format("farm busy: {} reads under way; try again", kMaxReads));
  return false;
}

bool Server::TakeWritePlace(std::optional<Place>& place, Response& res) {
  place.emplace(writes_, kMaxWrites);
  if (place->taken()) return true;
  res.Error(503, fmt::format("farm busy: {} writes under way; try again", kMaxWrites));
  return false;
}

void Server::ReplyInPieces(Response& res, size_t length, const std::function<void(const PieceSink&)>& write) {
  res.status = 200;
  res.SetHeader("Content-Type", http::kJSONContentType);
  res.SetHeader("Content-Length", std::to_string(length));
  if (res.BeginStream()) {
    // Pieces gathered into one buffer, sent and refilled: the reply never
    // takes fresh memory of its own size, which the system would first
    // have to clear.
    constexpr size_t kPiece = size_t{1} << 20;
    auto buf = std::make_shared<std::string>(buffers_.Take(kPiece + 1024));
    bool ok = true;
    auto send = [&] {
      // After a failed write the buffer may still be read: left alone.
      ok = ok && res.WriteStream(std::shared_ptr<const std::string>(buf));
      if (ok) buf->clear();
    };
    // A piece longer than the buffer goes out a buffer's worth at a time:
    // the buffer never grows past its room.
    write([&](std::string_view piece) {
      while (ok && !piece.empty()) {
        const size_t take = std::min(piece.size(), kPiece - buf->size());
        buf->append(piece.substr(0, take));
        piece.remove_prefix(take);
        if (buf->size() >= kPiece) send();
      }
    });
    if (!buf->empty()) send();
    if (ok) buffers_.Give(std::move(*buf));
    return;
  }
  if (res.Streaming()) return;  // the client is gone
  // A router called without a server to stream through: the whole text.
  res.headers.erase("Content-Length");
  std::string body;
  ReserveLarge(body, length);
  write([&](std::string_view piece) { body.append(piece); });
  res.JSONText(200, std::move(body));
}

void Server::HandleList(Request& req, Response& res, std::string_view path, std::string_view member,
                        bool newest_first) {
  auto tenant = TenantOf(req, res);
  if (!tenant) return;
  std::optional<Place> place;
  if (!TakeReadPlace(place, res)) return;
  ReadAccount account(&budget_, ReadDeadline(cfg_));
  // The reply is the merged records between a head and a tail, written
  // straight from the answers: tens of megabytes are never copied whole.
  // Each answer is checked and cut into records in its call's own task,
  // piece by piece as it arrives.
  auto cut_as_it_comes = [newest_first, &account](const ControlNode& node) -> AnswerHooks {
    auto cutter = std::make_shared<AnswerCutter>(node.id, newest_first,
                                                 ChargeTo(account));
    return AnswerHooks{
        [cutter](std::string_view body, size_t announced) { cutter->Feed(body, announced); },
        [cutter](FanoutResult& r) {
          if (!r.err) r.records = std::make_shared<const AnswerRecords>(cutter->Finish(r));
        }};
  };
  auto results = Fanout(hc_->HealthyNodes(), path, *tenant, cfg_.fanout_timeout, calls_, share_.get(),
                        Room(account), cut_as_it_comes);
  if (account.refused()) {
    for (auto& r : results) buffers_.Give(std::move(r.body));
    return ReplyBusy(res);
  }
  ReplyList(res, results, member, newest_first, account);
  // The reply is out and nothing points into the answers any more.
  for (auto& r : results) buffers_.Give(std::move(r.body));
}

void Server::ReplyList(Response& res, const std::vector<FanoutResult>& results, std::string_view member,
                       bool newest_first, ReadAccount& account) {
  const MergedRecords merged =
      MergeArrays(results, newest_first, ChargeTo(account));
  if (merged.refused) return ReplyBusy(res);
  if (merged.call_failed) res.SetHeader("X-Partial-Results", "true");
  const std::string head = "{" + JsonQuote(member) + ":";
  std::string tail;
  if (!merged.errors.empty()) {
    JsonWriter w;
    w.BeginArray();
    for (const auto& e : merged.errors) w.String(e);
    w.EndArray();
    tail = ",\"errors\":" + w.Take();
  }
  tail.push_back('}');
  ReplyInPieces(res, head.size() + merged.size() + tail.size(), [&](const PieceSink& sink) {
    sink(head);
    merged.Write(sink);
    sink(tail);
  });
}

void Server::HandleStats(Request& req, Response& res) {
  auto tenant = TenantOf(req, res);
  if (!tenant) return;
  std::optional<Place> place;
  if (!TakeReadPlace(place, res)) return;
  ReadAccount account(&budget_, ReadDeadline(cfg_));
  auto results =
      Fanout(hc_->HealthyNodes(), kStatusPath, *tenant, cfg_.fanout_timeout, calls_, share_.get(), Room(account));
  auto give_back = [&] {
    for (auto& r : results) buffers_.Give(std::move(r.body));
  };
  if (account.refused()) {
    give_back();
    return ReplyBusy(res);
  }
  // The reply is written straight from the answers, as a list read's is:
  // the merge copies only objects that carried a "node_id" of their own.
  const MergedObjects merged = MergeObjects(results, ChargeTo(account));
  if (merged.refused) {
    give_back();
    return ReplyBusy(res);
  }
  if (merged.call_failed) res.SetHeader("X-Partial-Results", "true");
  JsonWriter w;
  w.BeginObject();
  WriteErrors(w, merged.errors);
  w.Key("stats");
  const std::string head = w.Take();
  ReplyInPieces(res, head.size() + merged.size() + 1, [&](const PieceSink& sink) {
    sink(head);
    merged.Write(sink);
    sink("}");
  });
  // The reply is out and nothing points into the answers any more.
  give_back();
}

Status Server::StartAddr(const Context& ctx, const std::string& addr) {
  hc_->Start(ctx);
  http::HttpServer* srv = nullptr;
  {
    std::lock_guard lk(mu_);
    if (shut_) return Ok();
    open_without_secret_ = IsLoopbackListenAddress(addr);
    http_ = std::make_unique<http::HttpServer>(router_, http_opts_);
    srv = http_.get();
    if (auto st = srv->Listen(addr); !st) return Fail(st.error());
    port_ = srv->LocalPort();
  }
  return srv->Serve();
}

Status Server::Shutdown(const Context& ctx) {
  http::HttpServer* srv = nullptr;
  {
    std::lock_guard lk(mu_);
    shut_ = true;
    srv = http_.get();
  }
  if (srv == nullptr) return Ok();
  return srv->Shutdown(ctx);
}

}  // namespace bc::farm
