// Benchmark of the identity layer inside the control server.
//
//  1. Guarded read throughput: GET /api/v2/devices (token guard, role guard,
//     one store query, 20 devices) over 64 keep-alive connections, with the
//     audit middleware writing one row per request and without it; the
//     ratio is the audit row's cost.
//  2. Health latency under sign-ins: p50 and p99 of GET /api/v2/health over
//     one connection, alone and while password sign-ins (bcrypt cost 10)
//     arrive at 32 per second.
//
// Usage: identity_bench [seconds per run]   (default 5)
// Needs BRINDLECOT_TEST_DATABASE_URL; a scratch database is made and dropped
// in that cluster.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/migrated_db.h"
#include "control/server.h"
#include "control/auth/tokens.h"
#include "crypto/fieldcrypt.h"
#include "db/db.h"
#include "db/devices.h"
#include "db/testing/testdb.h"
#include "db/users.h"

using namespace bc;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

namespace {

constexpr char kSecret[] = "bench-control-secret-0123456789abcdef";
constexpr char kJWTSecret[] = "bench-jwt-secret-0123456789abcdef0123";

[[noreturn]] void Die(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "identity_bench: %s: %s\n", what.c_str(), why.c_str());
  std::exit(1);
}

// One keep-alive HTTP/1.1 connection to the server.
class Client {
 public:
  explicit Client(uint16_t port) : stream_(ioc_) {
    stream_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  // The status, or 0 when the exchange failed.
  int Do(bhttp::verb method, const std::string& target, const std::string& token,
         const std::string& body = "") {
    bhttp::request<bhttp::string_body> req(method, target, 11);
    req.set(bhttp::field::host, "127.0.0.1");
    if (!token.empty()) req.set(bhttp::field::authorization, "Bearer " + token);
    if (!body.empty()) {
      req.set(bhttp::field::content_type, "application/json");
      req.body() = body;
    }
    req.prepare_payload();
    beast::error_code ec;
    bhttp::write(stream_, req, ec);
    if (ec) return 0;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(stream_, buf_, res, ec);
    if (ec) return 0;
    return res.result_int();
  }

 private:
  asio::io_context ioc_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
};

struct Fixture {
  db::testing::TestDatabase tdb;
  std::unique_ptr<db::DB> db;
  std::string tenant;
  std::string token;

  void Open() {
    if (!tdb.ok()) Die("database", tdb.skip_reason());
    Context ctx = Context::Background();
    auto migrated = bench::OpenMigrated(ctx, tdb);
    if (!migrated) Die("database", migrated.error().Message());
    db = std::move(migrated->store);
    tenant = std::move(migrated->tenant);
    auto user = db::UserCreate(*db, ctx, tenant, "bench", "bench@example.com", "bench-password",
                               "admin");
    if (!user) Die("user", user.error().Message());
    for (int i = 0; i < 20; ++i) {
      auto d = db::DeviceCreate(*db, ctx, tenant, "device " + std::to_string(i),
                                "10.0.0." + std::to_string(i), std::nullopt, std::nullopt, RawJson{});
      if (!d) Die("device", d.error().Message());
    }
    auto tok = control::GenerateToken(*user, tenant, "admin", std::chrono::hours(1), kJWTSecret);
    if (!tok) Die("token", tok.error().Message());
    token = *tok;
  }
};

// A running server over the fixture's store.
struct Running {
  std::unique_ptr<control::Server> server;
  std::thread thread;
  uint16_t port = 0;

  Running(db::DB& db, bool audit) {
    control::ServerOptions o;
    o.audit_log = audit;
    o.login_limiter = {.max_requests = 1000000, .fail_threshold = 1000000};
    auto s = control::Server::New(&db, kSecret, kJWTSecret, o);
    if (!s) Die("server", s.error().Message());
    server = std::move(*s);
    thread = std::thread([this] { (void)server->Start("127.0.0.1:0"); });
    for (int i = 0; i < 1000 && server->ListenPort() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    port = server->ListenPort();
    if (port == 0) Die("server", "did not listen");
  }
  ~Running() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    (void)server->Shutdown(ctx);
    cancel();
    thread.join();
    server.reset();
  }
};

// Requests per second of the guarded list over `conns` connections.
double ListThroughput(uint16_t port, const std::string& token, int conns, double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < conns; ++i) {
    threads.emplace_back([&] {
      Client c(port);
      while (!stop.load(std::memory_order_relaxed)) {
        int status = c.Do(bhttp::verb::get, "/api/v2/devices", token);
        (status == 200 ? done : failed)++;
      }
    });
  }
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed > 0) std::fprintf(stderr, "identity_bench: %ld failed requests\n", failed.load());
  return done / elapsed;
}

struct Latency {
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  long count = 0;
};

// Health latency over one connection for `seconds`; meanwhile, when
// `signins_per_second` > 0, password sign-ins start at that rate, each on a
// connection of its own.
Latency HealthUnderSignIns(uint16_t port, double signins_per_second, double seconds,
                           long* signins_ok, long* signins_busy) {
  std::atomic<bool> stop{false};
  std::atomic<long> ok{0}, busy{0};
  std::vector<std::thread> signers;
  std::thread pacer;
  if (signins_per_second > 0) {
    pacer = std::thread([&] {
      const auto period = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(1.0 / signins_per_second));
      auto next = Clock::now();
      while (!stop.load()) {
        signers.emplace_back([&] {
          Client c(port);
          int status = c.Do(bhttp::verb::post, "/api/v2/auth/login", "",
                            R"({"username":"bench","password":"bench-password"})");
          if (status == 200) ++ok;
          if (status == 503) ++busy;
        });
        next += period;
        std::this_thread::sleep_until(next);
      }
    });
  }
  std::vector<double> ms;
  Client c(port);
  auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    auto t0 = Clock::now();
    if (c.Do(bhttp::verb::get, "/api/v2/health", "") != 200) Die("health", "not 200");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // A browser polls; it does not hammer.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop = true;
  if (pacer.joinable()) pacer.join();
  for (auto& t : signers) t.join();
  if (signins_ok) *signins_ok = ok;
  if (signins_busy) *signins_busy = busy;
  std::sort(ms.begin(), ms.end());
  Latency l;
  l.count = static_cast<long>(ms.size());
  if (!ms.empty()) {
    l.p50_ms = ms[ms.size() / 2];
    l.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    l.max_ms = ms.back();
  }
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  setenv(crypto::kKeyEnv, "0123456789abcdef0123456789abcdef", 1);
  unsetenv("TURNSTILE_SECRET");
  Fixture fx;
  fx.Open();
  std::printf("identity_bench: %u CPUs, %.0f s per run\n", std::thread::hardware_concurrency(),
              seconds);

  double with_audit = 0, without_audit = 0;
  {
    Running r(*fx.db, false);
    ListThroughput(r.port, fx.token, 64, 1.0);  // warm the pools
    without_audit = ListThroughput(r.port, fx.token, 64, seconds);
  }
  {
    Running r(*fx.db, true);
    ListThroughput(r.port, fx.token, 64, 1.0);
    with_audit = ListThroughput(r.port, fx.token, 64, seconds);
  }
  std::printf("guarded list, 64 connections: %.0f req/s without audit, %.0f req/s with audit "
              "(audit costs %.1f %%; goal at most 30 %%)\n",
              without_audit, with_audit, 100.0 * (1.0 - with_audit / without_audit));

  {
    Running r(*fx.db, true);
    long ok = 0, turned_away = 0;
    Latency idle = HealthUnderSignIns(r.port, 0, seconds, nullptr, nullptr);
    Latency busy = HealthUnderSignIns(r.port, 32, seconds, &ok, &turned_away);
    std::printf("health, 1 connection, idle: p50 %.2f ms, p99 %.2f ms, max %.2f ms (%ld requests)\n",
                idle.p50_ms, idle.p99_ms, idle.max_ms, idle.count);
    std::printf("health while 32 sign-ins/s: p50 %.2f ms, p99 %.2f ms, max %.2f ms (%ld requests; "
                "%ld sign-ins ok, %ld turned away busy; goal p99 at most 20 ms)\n",
                busy.p50_ms, busy.p99_ms, busy.max_ms, busy.count, ok, turned_away);
  }
  return 0;
}
