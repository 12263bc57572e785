// Benchmark of the control server's metric ingest.
//
//  1. Points per second stored end to end through NATS (the agent's stream
//     drained by the consumer) and through POST /api/metrics (the agent's
//     HTTP sink with its API key, batches of 1, 100 and 1000 points; and the
//     route's row form, every row with its status, in batches of 1000 rows,
//     posted with the control secret and "X-Tenant-ID" or with the API key,
//     and, with the secret, the same points all of one sensor),
//     with 0, 3 and 10 channels per point; beside each, the database's own
//     limit for the same rows (COPY and one multi-row INSERT straight into
//     "metrics") and the ratio to single-stream COPY (the median of three
//     runs), measured in the same run; and the batch store alone, called
//     with the sink's batches of 100 as the route calls it, without HTTP
//     (what the posts of those batches can reach at most).
//  2. Websocket fan-out: one tenant with 1,000 browsers; broadcasts per
//     second, messages delivered per second and messages dropped.
//
// Usage: ingest_bench [points] [browsers] [broadcasts] [channel counts] [paths]
//                     [senders]
//   channel counts: a comma list of the channel counts to run (default 0,3,10)
//   paths: a comma list of the ingest paths to run, out of nats, post1,
//     post100, post1000 (the sink), rows1000 (rows, control secret),
//     rows1000key (rows, API key), rows1000one (rows of one sensor,
//     control secret) and store100 (the batch store alone) (default all of
//     them); browsers 0 skips the fan-out
//   senders: a comma list of the numbers of concurrent HTTP senders to run
//     the POST and rows paths (and callers of store100) with (default 4); a
//     count other than 4 is named in the path's line. The database's limits
//     stay single-stream.
// Needs BRINDLECOT_TEST_DATABASE_URL (a scratch database is made and dropped
// in that cluster) and nats-server on the PATH.
#include <libpq-fe.h>
#include <nats/nats.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "common/migrated_db.h"
#include "control/auth/api_guard.h"
#include "control/auth/tokens.h"
#include "control/server.h"
#include "crypto/fieldcrypt.h"
#include "db/db.h"
#include "db/devices.h"
#include "db/sensors.h"
#include "db/testing/testdb.h"
#include "ingest/metric_store.h"
#include "ingest/nats_consumer.h"
#include "ingest/ws_hub.h"
#include "models/metric_point.h"
#include "sensor/httpsink/sink.h"
#include "testing/nats_server.h"

using namespace bc;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kSecret[] = "bench-control-secret-0123456789abcdef";
constexpr char kJWTSecret[] = "bench-jwt-secret-0123456789abcdef0123";

[[noreturn]] void Die(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "ingest_bench: %s: %s\n", what.c_str(), why.c_str());
  std::exit(1);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---------------------------------------------------------------- fixture

struct Fixture {
  db::testing::TestDatabase tdb;
  std::unique_ptr<db::DB> db;
  std::string tenant;
  std::vector<std::string> sensors;
  std::string api_key;

  void Open(int devices, int sensors_per_device) {
    if (!tdb.ok()) Die("database", tdb.skip_reason());
    Context ctx = Context::Background();
    auto migrated = bench::OpenMigrated(ctx, tdb);
    if (!migrated) Die("database", migrated.error().Message());
    db = std::move(migrated->store);
    tenant = std::move(migrated->tenant);
    setenv(crypto::kKeyEnv, "0123456789abcdef0123456789abcdef", 1);
    for (int d = 0; d < devices; ++d) {
      auto dev = db::DeviceCreate(*db, ctx, tenant, "dev-" + std::to_string(d),
                                  "10.1." + std::to_string(d / 250) + "." + std::to_string(d % 250),
                                  std::nullopt, std::nullopt, RawJson{});
      if (!dev) Die("device", dev.error().Message());
      for (int s = 0; s < sensors_per_device; ++s) {
        auto id = db::SensorCreate(*db, ctx, tenant, dev->id, "s-" + std::to_string(s), "ping",
                                   RawJson{}, "");
        if (!id) Die("sensor", id.error().Message());
        sensors.push_back(*id);
      }
    }
    api_key = NewUUID() + NewUUID();
    Exec("INSERT INTO api_keys (name, key_hash, tenant_id) VALUES ('bench', $1, $2)",
         control::HashKey(api_key), tenant);
  }
  std::string Query(const std::string& sql) {
    auto r = db->pool().Query(Context::Background(), sql);
    if (!r) Die(sql, r.error().Message());
    return r->size() > 0 ? std::string(r->Value(0, 0)) : std::string();
  }
  template <typename... A>
  void Exec(const std::string& sql, const A&... args) {
    auto r = db->pool().Query(Context::Background(), sql, db::Params(args...));
    if (!r) Die(sql, r.error().Message());
  }
  long Rows() { return std::stol(Query("SELECT count(*) FROM metrics")); }
  void Reset() { Exec("TRUNCATE metrics"); }
};

// The points of one run: round robin over the sensors, one second apart.
std::vector<models::MetricPoint> MakePoints(const Fixture& f, int n, int channels, int64_t base) {
  std::vector<models::MetricPoint> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    models::MetricPoint p;
    p.sensor_id = f.sensors[i % f.sensors.size()];
    p.plugin = "ping";
    p.target = "10.1.0.1";
    p.value = 0.5 + (i % 100) / 10.0;
    p.unit = "ms";
    p.status = i % 17 == 0 ? "warn" : "ok";
    p.message = "1/1 replies";
    for (int c = 0; c < channels; ++c) p.channels["ch" + std::to_string(c)] = c * 1.5;
    p.timestamp = Time{base + i, 0, 0};
    out.push_back(std::move(p));
  }
  return out;
}

long RowsOf(const std::vector<models::MetricPoint>& points) {
  long n = 0;
  for (const auto& p : points) n += 1 + static_cast<long>(p.channels.size());
  return n;
}

// ---------------------------------------------------------------- database limit

// COPY of the rows into "metrics" on one connection; rows per second.
double CopyLimit(Fixture& f, const std::vector<models::MetricPoint>& points) {
  f.Reset();
  PGconn* c = PQconnectdb(f.tdb.url().c_str());
  if (PQstatus(c) != CONNECTION_OK) Die("copy connect", PQerrorMessage(c));
  std::string buf;
  buf.reserve(1 << 20);
  auto t0 = Clock::now();
  PGresult* r = PQexec(c, "COPY metrics (time, sensor_id, channel, value, unit) FROM STDIN");
  if (PQresultStatus(r) != PGRES_COPY_IN) Die("copy", PQerrorMessage(c));
  PQclear(r);
  for (const auto& p : points) {
    std::string t = FormatRFC3339(p.timestamp);
    buf += t + "\t" + p.sensor_id + "\tvalue\t" + fmt::format("{}", p.value) + "\t" + p.unit + "\n";
    for (const auto& [name, v] : p.channels) {
      buf += t + "\t" + p.sensor_id + "\t" + name + "\t" + fmt::format("{}", v) + "\t\\N\n";
    }
    if (buf.size() > (1 << 20)) {
      PQputCopyData(c, buf.data(), static_cast<int>(buf.size()));
      buf.clear();
    }
  }
  PQputCopyData(c, buf.data(), static_cast<int>(buf.size()));
  PQputCopyEnd(c, nullptr);
  r = PQgetResult(c);
  if (PQresultStatus(r) != PGRES_COMMAND_OK) Die("copy end", PQerrorMessage(c));
  PQclear(r);
  double s = Seconds(Clock::now() - t0);
  PQfinish(c);
  return RowsOf(points) / s;
}

// Multi-row INSERTs of 10,000 rows (unnest of arrays); rows per second.
double InsertLimit(Fixture& f, const std::vector<models::MetricPoint>& points) {
  f.Reset();
  auto t0 = Clock::now();
  std::string times = "{", ids = "{", chans = "{", vals = "{", units = "{";
  long n = 0;
  auto flush = [&] {
    if (n == 0) return;
    f.Exec("INSERT INTO metrics (time, sensor_id, channel, value, unit) "
           "SELECT * FROM unnest($1::timestamptz[], $2::uuid[], $3::text[], $4::float8[], $5::text[])",
           times + "}", ids + "}", chans + "}", vals + "}", units + "}");
    times = ids = chans = vals = units = "{";
    n = 0;
  };
  auto add = [&](const std::string& t, const std::string& id, const std::string& ch, double v,
                 const std::string& unit) {
    if (n > 0) {
      times += ',';
      ids += ',';
      chans += ',';
      vals += ',';
      units += ',';
    }
    times += '"' + t + '"';
    ids += id;
    chans += '"' + ch + '"';
    vals += fmt::format("{}", v);
    units += unit.empty() ? std::string("NULL") : '"' + unit + '"';
    if (++n == 10000) flush();
  };
  for (const auto& p : points) {
    std::string t = FormatRFC3339(p.timestamp);
    add(t, p.sensor_id, "value", p.value, p.unit);
    for (const auto& [name, v] : p.channels) add(t, p.sensor_id, name, v, "");
  }
  flush();
  return RowsOf(points) / Seconds(Clock::now() - t0);
}

// ---------------------------------------------------------------- NATS

// Publishes the points onto a fresh stream, then starts the consumer and
// times it until every point is stored and acknowledged; points per second.
double NATSRun(Fixture& f, const std::vector<models::MetricPoint>& points) {
  f.Reset();
  auto srv = bc::testing::nats::NatsServer::Create();
  if (!srv) Die("nats", srv.error().Message());
  if (auto st = (*srv)->Start(); !st) Die("nats start", st.error().Message());
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.PublishAsync.MaxPending = 4096;
  jo.PublishAsync.StallWait = 30000;  // a loaded machine may take its time
  if (natsConnection_ConnectTo(&nc, (*srv)->url().c_str()) != NATS_OK ||
      natsConnection_JetStream(&js, nc, &jo) != NATS_OK) {
    Die("nats connect", nats_GetLastError(nullptr));
  }
  jsStreamConfig sc;
  jsStreamConfig_Init(&sc);
  const char* subjects[] = {ingest::kMetricSubjects};
  sc.Name = ingest::kMetricStreamName;
  sc.Subjects = subjects;
  sc.SubjectsLen = 1;
  sc.Storage = js_FileStorage;
  jsStreamInfo* si = nullptr;
  if (js_AddStream(&si, js, &sc, nullptr, nullptr) != NATS_OK) Die("stream", nats_GetLastError(nullptr));
  jsStreamInfo_Destroy(si);
  for (const auto& p : points) {
    std::string payload = models::ToJson(p);
    std::string subject = std::string("brindlecot.metrics.") + p.sensor_id;
    if (js_PublishAsync(js, subject.c_str(), payload.data(), static_cast<int>(payload.size()),
                        nullptr) != NATS_OK) {
      Die("publish", nats_GetLastError(nullptr));
    }
  }
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = 60000;
  if (js_PublishAsyncComplete(js, &po) != NATS_OK) Die("publish complete", nats_GetLastError(nullptr));

  // Completion is counted by the announcements (one per stored point): a
  // client that polls the consumer's state stalls its deliveries (seen with
  // nats-server 2.9).
  ingest::WSHub hub;
  std::atomic<size_t> announced{0};
  ingest::WSClient* browser = nullptr;
  auto registered = hub.Register(f.tenant, [&] {
    bool closed = false;
    while (browser->Next(&closed)) announced.fetch_add(1);
  });
  browser = registered.get();
  ingest::NATSConsumer consumer((*srv)->url(), f.db.get(), &hub);
  auto t0 = Clock::now();
  consumer.Start(Context::Background());
  while (announced.load() < points.size()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  double s = Seconds(Clock::now() - t0);
  consumer.Stop();
  hub.Unregister(registered);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  if (f.Rows() != RowsOf(points)) Die("nats", "rows stored differ from rows sent");
  return points.size() / s;
}

// ---------------------------------------------------------------- HTTP

// Runs `clients` senders at once, each running `send` (false: a post
// failed), then checks that every row of the points was stored; points per
// second.
double TimeSenders(Fixture& f, const std::vector<models::MetricPoint>& points, int clients,
                   const char* what, const std::function<bool()>& send) {
  std::atomic<bool> failed{false};
  auto t0 = Clock::now();
  std::vector<std::thread> senders;
  for (int c = 0; c < clients; ++c) {
    senders.emplace_back([&] {
      if (!send()) failed = true;
    });
  }
  for (auto& t : senders) t.join();
  double s = Seconds(Clock::now() - t0);
  if (failed) Die(what, "a post failed");
  if (f.Rows() != RowsOf(points)) Die(what, "rows stored differ from rows sent");
  return points.size() / s;
}

// Runs `clients` senders at once that take the points `batch` at a time,
// in order, and hand each batch [start, end) to `send` (false: it failed);
// points per second, as TimeSenders.
double TimeBatches(Fixture& f, const std::vector<models::MetricPoint>& points, size_t batch,
                   int clients, const char* what,
                   const std::function<bool(size_t start, size_t end)>& send) {
  std::atomic<size_t> next{0};
  return TimeSenders(f, points, clients, what, [&] {
    for (;;) {
      size_t start = next.fetch_add(batch);
      if (start >= points.size()) return true;
      if (!send(start, std::min(points.size(), start + batch))) return false;
    }
  });
}

// Posts the points through the agent's HTTP sink with `clients` concurrent
// senders, `batch` points per request; points per second.
double HTTPRun(Fixture& f, uint16_t port, const std::vector<models::MetricPoint>& points,
               size_t batch, int clients) {
  f.Reset();
  auto sink = httpsink::Sink::New("http://127.0.0.1:" + std::to_string(port), f.api_key);
  return TimeBatches(f, points, batch, clients, "http", [&](size_t start, size_t end) {
    std::vector<models::MetricPoint> part(points.begin() + start, points.begin() + end);
    if (auto st = sink->Publish(Context::Background(), part); !st) {
      std::fprintf(stderr, "ingest_bench: post: %s\n", st.error().Message().c_str());
      return false;
    }
    return true;
  });
}

// The database work of the sink's posts without HTTP: `clients` callers at
// once, each storing `batch` points per call of the batch store as the route
// stores a post of them with a tenant's API key (the tenant check, the rows,
// the main rows' status updates); points per second. Its ratio to COPY is
// the most the posts of the same batches can reach.
double StoreRun(Fixture& f, const std::vector<models::MetricPoint>& points, size_t batch,
                int clients) {
  f.Reset();
  return TimeBatches(f, points, batch, clients, "store", [&](size_t start, size_t end) {
    std::vector<std::string> ids;
    std::vector<ingest::SampleRow> samples;
    std::vector<ingest::StatusRow> statuses;
    for (size_t i = start; i < end; ++i) {
      const models::MetricPoint& p = points[i];
      if (std::find(ids.begin(), ids.end(), p.sensor_id) == ids.end()) ids.push_back(p.sensor_id);
      samples.push_back({p.sensor_id, ingest::kMainChannel, p.value, p.unit, p.timestamp});
      for (const auto& [name, v] : p.channels) {
        samples.push_back({p.sensor_id, name, v, std::nullopt, p.timestamp});
      }
      if (!p.status.empty()) statuses.push_back({p.sensor_id, p.status, p.message, p.timestamp, ""});
    }
    auto out = ingest::StoreBatch(*f.db, Context::Background(), &f.tenant, ids, samples, statuses);
    if (!out || out->refused) {
      std::fprintf(stderr, "ingest_bench: store: %s\n",
                   out ? "refused" : out.error().Message().c_str());
      return false;
    }
    for (const auto& e : out->status_errors) {
      if (e) {
        std::fprintf(stderr, "ingest_bench: store status: %s\n", e->Message().c_str());
        return false;
      }
    }
    return true;
  });
}

// The rows of POST /api/metrics as the route's own record lays them out
// (sensor_id, channel, value, status, time), one per sample: the main value
// and each named channel, every row with the point's status.
std::string RowBody(std::vector<models::MetricPoint>::const_iterator begin,
                    std::vector<models::MetricPoint>::const_iterator end) {
  JsonWriter w;
  w.BeginArray();
  auto row = [&](const models::MetricPoint& p, const std::string& time, std::string_view channel,
                 double value) {
    w.BeginObject()
        .Str("sensor_id", p.sensor_id)
        .Str("channel", channel)
        .Key("value").Double(value)
        .Str("status", p.status)
        .Str("time", time)
        .EndObject();
  };
  for (auto it = begin; it != end; ++it) {
    std::string time = FormatRFC3339(it->timestamp.UTC());
    row(*it, time, "value", it->value);
    for (const auto& [name, v] : it->channels) row(*it, time, name, v);
  }
  w.EndArray();
  return w.Take();
}

// Who posts the rows: the control secret naming the tenant, or the API key.
enum class Credential { kSecret, kAPIKey };

// The points of a few busy sensors: those of `points`, spread over the first
// `n` sensors only, so that a batch holds many rows of each.
std::vector<models::MetricPoint> OfFewSensors(const Fixture& f,
                                               std::vector<models::MetricPoint> points, size_t n) {
  for (size_t i = 0; i < points.size(); ++i) points[i].sensor_id = f.sensors[i % n];
  return points;
}

// Posts the points in the route's row form, about `batch` rows per request,
// with `clients` concurrent senders, each on a kept-alive connection of its
// own; points per second.
double RowsRun(Fixture& f, uint16_t port, const std::vector<models::MetricPoint>& points,
               size_t batch, int clients, Credential cred) {
  namespace bhttp = boost::beast::http;
  f.Reset();
  // The bodies are made before the clock starts, as a client would have
  // them ready; a point's rows go whole into the batch it starts in, so a
  // batch holds `batch` rows or a few more.
  std::vector<std::string> bodies;
  for (size_t i = 0; i < points.size();) {
    size_t j = i, rows = 0;
    while (j < points.size() && rows < batch) rows += 1 + points[j++].channels.size();
    bodies.push_back(RowBody(points.begin() + i, points.begin() + j));
    i = j;
  }
  std::atomic<size_t> next{0};
  return TimeSenders(f, points, clients, "http rows", [&] {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket sock(ioc);
    boost::beast::error_code ec;
    sock.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
    if (ec) {
      std::fprintf(stderr, "ingest_bench: connect: %s\n", ec.message().c_str());
      return false;
    }
    boost::beast::flat_buffer buf;
    for (;;) {
      size_t k = next.fetch_add(1);
      if (k >= bodies.size()) return true;
      bhttp::request<bhttp::string_body> req(bhttp::verb::post, "/api/metrics", 11);
      req.set(bhttp::field::host, "127.0.0.1");
      req.set(bhttp::field::content_type, "application/json");
      if (cred == Credential::kSecret) {
        req.set("X-Control-Secret", kSecret);
        req.set("X-Tenant-ID", f.tenant);
      } else {
        req.set("X-API-Key", f.api_key);
      }
      req.body() = bodies[k];
      req.prepare_payload();
      bhttp::response<bhttp::string_body> res;
      bhttp::write(sock, req, ec);
      if (!ec) bhttp::read(sock, buf, res, ec);
      if (ec || res.result_int() != 202) {
        std::fprintf(stderr, "ingest_bench: post rows: %s %s\n",
                     ec ? ec.message().c_str() : std::to_string(res.result_int()).c_str(),
                     res.body().c_str());
        return false;
      }
    }
  });
}

// ---------------------------------------------------------------- fan-out

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Browsers on one event loop, each reading and counting frames.
class Browsers {
 public:
  Browsers(uint16_t port, const std::string& token, int n) {
    for (int i = 0; i < n; ++i) {
      auto ws = std::make_unique<websocket::stream<tcp::socket>>(ioc_);
      ws->next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
      ws->handshake("127.0.0.1", "/api/v2/ws?token=" + token);
      streams_.push_back(std::move(ws));
      buffers_.emplace_back();
    }
    for (size_t i = 0; i < streams_.size(); ++i) Read(i);
    for (int t = 0; t < 2; ++t) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Browsers() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  uint64_t Received() const { return received_.load(); }

 private:
  void Read(size_t i) {
    streams_[i]->async_read(buffers_[i], [this, i](beast::error_code ec, size_t) {
      if (ec) return;
      buffers_[i].consume(buffers_[i].size());
      received_.fetch_add(1, std::memory_order_relaxed);
      Read(i);
    });
  }
  asio::io_context ioc_;
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> streams_;
  std::vector<beast::flat_buffer> buffers_;
  std::vector<std::thread> threads_;
  std::atomic<uint64_t> received_{0};
};

// Broadcasts `broadcasts` metric messages to the tenant, at `rate` per
// second (0: as fast as the sender goes), and reports what the browsers got.
void FanOutRun(Fixture& f, control::Server& server, Browsers& b, int browsers, int broadcasts,
               int rate) {
  uint64_t before = b.Received();
  ingest::WSMetricMessage m{f.sensors[0], 1.5, "ok", Time::Now()};
  auto t0 = Clock::now();
  for (int i = 0; i < broadcasts; ++i) {
    if (rate > 0) std::this_thread::sleep_until(t0 + i * std::chrono::microseconds(1'000'000 / rate));
    m.value = i;
    server.hub().Broadcast(f.tenant, m);
  }
  double send_s = Seconds(Clock::now() - t0);
  const uint64_t offered = static_cast<uint64_t>(browsers) * broadcasts;
  // Wait until the deliveries stop growing.
  uint64_t last = 0;
  auto settled = Clock::now();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    uint64_t now = b.Received() - before;
    if (now == offered) {
      settled = Clock::now();
      break;
    }
    if (now != last) {
      last = now;
      settled = Clock::now();
    } else if (Clock::now() - settled > std::chrono::seconds(2)) {
      break;
    }
  }
  uint64_t got = b.Received() - before;
  double total_s = Seconds(settled - t0);
  std::printf("  %-22s %10.0f %14.0f %14.0f %10.2f%%\n",
              rate > 0 ? fmt::format("paced {}/s", rate).c_str() : "as fast as possible",
              broadcasts / send_s, got / total_s, static_cast<double>(offered - got),
              100.0 * (offered - got) / offered);
}

void FanOut(Fixture& f, control::Server& server, uint16_t port, int browsers, int broadcasts) {
  auto token = control::GenerateToken(NewUUID(), f.tenant, "viewer", std::chrono::minutes(30),
                                      kJWTSecret);
  if (!token) Die("token", token.error().Message());
  Browsers b(port, *token, browsers);
  while (server.hub().ClientCount() < static_cast<size_t>(browsers)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::printf("websocket fan-out: %d browsers of one tenant, %d broadcasts per run\n", browsers,
              broadcasts);
  std::printf("  %-22s %10s %14s %14s %11s\n", "sender", "bcast/s", "delivered/s", "dropped",
              "dropped");
  FanOutRun(f, server, b, browsers, broadcasts, 0);
  FanOutRun(f, server, b, browsers, broadcasts, 1000);
  FanOutRun(f, server, b, browsers, broadcasts, 100);
}

}  // namespace

int main(int argc, char** argv) {
  int points = argc > 1 ? std::atoi(argv[1]) : 20000;
  int browsers = argc > 2 ? std::atoi(argv[2]) : 1000;
  int broadcasts = argc > 3 ? std::atoi(argv[3]) : 2000;
  std::vector<int> channel_counts;
  for (const std::string& c : Split(argc > 4 ? argv[4] : "0,3,10", ',')) {
    if (!c.empty()) channel_counts.push_back(std::atoi(c.c_str()));
  }
  std::vector<std::string> paths = Split(argc > 5 ? argv[5] : "nats,post1,post100,post1000,rows1000,rows1000key,rows1000one,store100", ',');
  std::vector<int> sender_counts;
  for (const std::string& c : Split(argc > 6 ? argv[6] : "4", ',')) {
    if (!c.empty() && std::atoi(c.c_str()) > 0) sender_counts.push_back(std::atoi(c.c_str()));
  }
  auto runs = [&](const std::string& name) {
    return std::find(paths.begin(), paths.end(), name) != paths.end();
  };
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  Fixture f;
  f.Open(/*devices=*/100, /*sensors_per_device=*/10);
  std::printf("ingest_bench: %d points per run, %zu sensors on 100 devices\n", points,
              f.sensors.size());
  std::printf("ratio: against single-stream COPY; POST paths with %s concurrent senders\n\n",
              argc > 6 ? argv[6] : "4");

  auto built = control::Server::New(f.db.get(), kSecret, kJWTSecret);
  if (!built) Die("server", built.error().Message());
  std::unique_ptr<control::Server> server = std::move(*built);
  std::thread http([&] { (void)server->Start("127.0.0.1:0"); });
  while (server->ListenPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  uint16_t port = server->ListenPort();

  std::printf("%-36s %8s %12s %12s %12s %8s\n", "path", "channels", "points/s", "rows/s",
              "db limit/s", "ratio");
  for (int channels : channel_counts) {
    auto pts = MakePoints(f, points, channels, 1'700'000'000);
    const double rows_per_point = 1 + channels;
    // COPY's rate on one connection swings between runs on a shared
    // machine (by half or more): the median of three is the limit.
    std::vector<double> copies;
    for (int i = 0; i < 3; ++i) copies.push_back(CopyLimit(f, pts));
    std::sort(copies.begin(), copies.end());
    double copy = copies[1];
    double insert = InsertLimit(f, pts);
    // The goal is set against single-stream COPY of the same rows.
    double limit = copy / rows_per_point;  // points per second
    std::printf("%-36s %8d %12.0f %12.0f %12s %8s   (runs: %.0f, %.0f, %.0f rows/s)\n",
                "db COPY, median of 3", channels, copy / rows_per_point, copy, "", "",
                copies[0], copies[1], copies[2]);
    std::printf("%-36s %8d %12.0f %12.0f %12s %8s\n", "db multi-row INSERT", channels,
                insert / rows_per_point, insert, "", "");
    auto report = [&](const std::string& name, double pps) {
      std::printf("%-36s %8d %12.0f %12.0f %12.0f %7.1f%%\n", name.c_str(), channels, pps,
                  pps * rows_per_point, limit, 100.0 * pps / limit);
      std::fflush(stdout);
    };
    if (runs("nats")) report("NATS consumer", NATSRun(f, pts));
    for (int senders : sender_counts) {
      for (size_t batch : {1, 100, 1000}) {
        if (!runs("post" + std::to_string(batch))) continue;
        // Batches of one point: a tenth of the points is enough to measure.
        std::vector<models::MetricPoint> some(
            pts.begin(),
            pts.begin() + (batch == 1 ? std::max<size_t>(1, pts.size() / 10) : pts.size()));
        std::string name = "POST /api/metrics x" + std::to_string(batch);
        if (senders != 4) name += fmt::format(", {} senders", senders);
        report(name, HTTPRun(f, port, some, batch, senders));
      }
      if (runs("store100")) {
        std::string name = "db batch store x100, no HTTP";
        if (senders != 4) name += fmt::format(", {} callers", senders);
        report(name, StoreRun(f, pts, 100, senders));
      }
      for (auto [path, cred, sensors, label] :
           {std::tuple{"rows1000", Credential::kSecret, size_t{0}, "secret"},
            std::tuple{"rows1000key", Credential::kAPIKey, size_t{0}, "API key"},
            std::tuple{"rows1000one", Credential::kSecret, size_t{1}, "secret, one sensor"}}) {
        if (!runs(path)) continue;
        std::string name = fmt::format("POST rows x1000, {}", label);
        if (senders != 4) name += fmt::format(", {} senders", senders);
        report(name, RowsRun(f, port, sensors > 0 ? OfFewSensors(f, pts, sensors) : pts, 1000,
                             senders, cred));
      }
    }
    std::printf("\n");
  }

  if (browsers > 0) FanOut(f, *server, port, browsers, broadcasts);

  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  (void)server->Shutdown(ctx);
  cancel();
  http.join();
  return 0;
}
