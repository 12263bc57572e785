// Benchmark: one evaluation pass of the alert engine over N sensors, each
// with a sample in the last five minutes and some history before, one in
// ten devices' worth of sensors with a stored rule, a third with a
// configuration threshold, and 1% firing.
//
// Printed per size: the first pass (which opens the 1%), then the steady
// pass (nothing changes), split into the database's part (the rules query,
// the sensor query with its rows) and the engine's part (rules, decisions,
// map look-ups).
//
// Usage: alert_pass_bench [sizes...] (default 10000 100000) [--runs N]
// Needs BRINDLECOT_TEST_DATABASE_URL; each size runs in a database of its
// own, created in that cluster and dropped again.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "alerting/engine.h"
#include "db/alert_scan.h"
#include "db/db.h"
#include "db/filetree.h"
#include "db/migrate.h"
#include "db/testing/testdb.h"

using namespace bc;
using namespace std::chrono;

namespace {

[[noreturn]] void Die(const std::string& what, const Error& e) {
  std::fprintf(stderr, "alert_pass_bench: %s: %s\n", what.c_str(), e.Message().c_str());
  std::exit(1);
}

double Ms(nanoseconds d) { return duration<double, std::milli>(d).count(); }

void Exec(db::DB& store, const Context& ctx, const std::string& sql,
          const std::vector<db::Param>& params = {}) {
  if (auto r = store.pool().Query(ctx, sql, params); !r) Die(sql.substr(0, 60), r.error());
}

void Populate(db::DB& store, const Context& ctx, int sensors) {
  auto t = store.pool().Query(ctx, "SELECT id::text FROM tenants WHERE slug = 'default'");
  if (!t || t->size() == 0) Die("tenant", Error::New("no default tenant"));
  const std::string tenant(t->Value(0, 0));
  const int devices = std::max(1, sensors / 10);
  Exec(store, ctx,
       "INSERT INTO devices (tenant_id, name, address) "
       "SELECT $1, 'dev' || i, '10.' || (i / 65536) || '.' || (i / 256 % 256) || '.' || (i % 256) "
       "FROM generate_series(1, $2) i",
       db::Params(tenant, devices));
  Exec(store, ctx,
       "INSERT INTO sensors (tenant_id, device_id, name, sensor_type, config, status) "
       "SELECT d.tenant_id, d.id, 'sensor ' || g, 'ping', "
       "       CASE WHEN g % 3 = 0 THEN '{\"warn_threshold\":\"90\",\"target\":\"x\"}' "
       "            ELSE '{\"target\":\"x\"}' END::jsonb, 'ok' "
       "FROM devices d, generate_series(1, 10) g");
  Exec(store, ctx,
       "INSERT INTO alert_rules_v2 (tenant_id, sensor_id, condition, threshold, severity) "
       "SELECT tenant_id, id, 'gt', 95, 'critical' FROM sensors WHERE abs(hashtext(id::text)) % 5 = 0");
  // The newest sample 30 s old (1% of sensors above every threshold), and
  // six older samples of the main value and a channel each.
  Exec(store, ctx,
       "INSERT INTO metrics (time, sensor_id, channel, value) "
       "SELECT now() - interval '30 seconds', id, 'value', "
       "       CASE WHEN abs(hashtext(id::text)) % 100 = 1 THEN 99 ELSE 20 END FROM sensors");
  Exec(store, ctx,
       "INSERT INTO metrics (time, sensor_id, channel, value) "
       "SELECT now() - make_interval(mins => k * 2), id, c, 10 "
       "FROM sensors, generate_series(1, 6) k, (VALUES ('value'), ('rtt')) v(c)");
  Exec(store, ctx, "ANALYZE");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else {
      sizes.push_back(std::atoi(argv[i]));
    }
  }
  if (sizes.empty()) sizes = {10000, 100000};
  auto ctx = Context::Background();

  for (int n : sizes) {
    db::testing::TestDatabase tdb;
    if (!tdb.ok()) {
      std::fprintf(stderr, "alert_pass_bench: %s\n", tdb.skip_reason().c_str());
      return 2;
    }
    auto store = tdb.Open();
    if (!store) return 1;
    if (auto st = db::RunMigrations(ctx, store->pool(), db::EmbeddedMigrations()); !st) {
      Die("migrate", st.error());
    }
    auto fill0 = steady_clock::now();
    Populate(*store, ctx, n);
    std::printf("%d sensors: populated in %.1f s\n", n,
                duration<double>(steady_clock::now() - fill0).count());

    alerting::AlertEngine engine(store.get(), alerting::AlertEngineOptions{});
    auto print = [](const char* what, const alerting::PassStats& s, nanoseconds total) {
      std::printf(
          "  %-12s total %8.1f ms | database: rules %6.1f ms, sensors %7.1f ms | engine %6.1f ms"
          " | act %7.1f ms | sensors %zu rules %zu firing %zu opened %zu\n",
          what, Ms(total), Ms(s.rules_read), Ms(s.sensors_read), Ms(s.decide), Ms(s.act),
          s.sensors, s.rules, s.firing, s.opened);
    };
    auto t0 = steady_clock::now();
    auto first = engine.Evaluate(ctx);
    print("first pass", first, steady_clock::now() - t0);

    std::vector<std::pair<nanoseconds, alerting::PassStats>> steady;
    for (int i = 0; i < runs; ++i) {
      auto s0 = steady_clock::now();
      auto st = engine.Evaluate(ctx);
      steady.emplace_back(steady_clock::now() - s0, st);
    }
    std::sort(steady.begin(), steady.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    print("steady med", steady[steady.size() / 2].second, steady[steady.size() / 2].first);
    print("steady min", steady.front().second, steady.front().first);

    // The sensor query's own execution inside the server, without sending
    // or reading its rows.
    auto conn = store->pool().Acquire(ctx);
    if (!conn) Die("acquire", conn.error());
    (void)conn->Exec(ctx, "SET jit = off");
    std::vector<double> server;
    for (int i = 0; i < runs; ++i) {
      auto plan = conn->Query(
          ctx, "EXPLAIN (ANALYZE, TIMING OFF, FORMAT JSON) " + std::string(db::AlertScanSql()),
          db::Params(db::kAlertSampleWindowSeconds));
      if (!plan) Die("explain", plan.error());
      const std::string text(plan->Value(0, 0));
      auto at = text.find("\"Execution Time\": ");
      if (at != std::string::npos) server.push_back(std::atof(text.c_str() + at + 18));
    }
    (void)conn->Exec(ctx, "RESET jit");
    std::sort(server.begin(), server.end());
    if (!server.empty()) {
      std::printf("  sensor query executed in the server: median %.1f ms (rows not sent)\n",
                  server[server.size() / 2]);
    }
  }
  return 0;
}
