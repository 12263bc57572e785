// Benchmark: one evaluation pass of the alert engine over N sensors, each
// with a sample in the last five minutes and some history before, one in
// ten devices' worth of sensors with a stored rule, a third with a
// configuration threshold, and 1% firing.
//
// Every size gets a database of its own, all filled before the first pass;
// then the steady passes (nothing changes) of all sizes take turns, so that
// a shared machine's load falls on every size alike. Printed per size: the
// first pass (which opens the 1%), the median steady pass split into the
// database's part (the rules query, the sensor query with its rows) and the
// engine's part (rules, decisions, map look-ups), and the mean CPU time of a
// steady pass: the engine's thread and the database server's processes.
// Last, each size against the first: how much more a pass costs for how
// many more sensors. Goal: no more than 1.1 times the growth of the work
// (at most 11x the cost for 10x the sensors).
//
// Usage: alert_pass_bench [sizes...] (default 10000 100000) [--runs N]
// Needs BRINDLECOT_TEST_DATABASE_URL; the databases are created in that
// cluster and dropped again. The server's CPU time is read from /proc, so
// it shows only when the cluster runs on this machine.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "alerting/engine.h"
#include "common/migrated_db.h"
#include "db/alert_scan.h"
#include "db/db.h"
#include "db/testing/testdb.h"

using namespace bc;
using namespace std::chrono;

namespace {

[[noreturn]] void Die(const std::string& what, const Error& e) {
  std::fprintf(stderr, "alert_pass_bench: %s: %s\n", what.c_str(), e.Message().c_str());
  std::exit(1);
}

double Ms(nanoseconds d) { return duration<double, std::milli>(d).count(); }

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// CPU time (user + system) of a process in milliseconds; -1 when it cannot
// be read (the server runs elsewhere).
double ProcessCpuMs(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return -1;
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::atof(field.c_str());
  }
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void Exec(db::DB& store, const Context& ctx, const std::string& sql,
          const std::vector<db::Param>& params = {}) {
  if (auto r = store.pool().Query(ctx, sql, params); !r) Die(sql.substr(0, 60), r.error());
}

void Populate(db::DB& store, const Context& ctx, const std::string& tenant, int sensors) {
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
       "SELECT tenant_id, id, 'gt', 95, 'critical' FROM sensors WHERE abs(hashtext(id::text)::bigint) % 5 = 0");
  // The newest sample 30 s old (1% of sensors above every threshold), and
  // six older samples of the main value and a channel each.
  Exec(store, ctx,
       "INSERT INTO metrics (time, sensor_id, channel, value) "
       "SELECT now() - interval '30 seconds', id, 'value', "
       "       CASE WHEN abs(hashtext(id::text)::bigint) % 100 = 1 THEN 99 ELSE 20 END FROM sensors");
  Exec(store, ctx,
       "INSERT INTO metrics (time, sensor_id, channel, value) "
       "SELECT now() - make_interval(mins => k * 2), id, c, 10 "
       "FROM sensors, generate_series(1, 6) k, (VALUES ('value'), ('rtt')) v(c)");
  Exec(store, ctx, "ANALYZE");
}

// One size: its database, its engine and what its steady passes took.
struct Size {
  int sensors = 0;
  std::unique_ptr<db::testing::TestDatabase> tdb;
  std::unique_ptr<db::DB> store;
  std::unique_ptr<alerting::AlertEngine> engine;
  struct Pass {
    nanoseconds wall{0};
    double engine_cpu = 0;  // ms, the calling thread
    double server_cpu = 0;  // ms, the database's server processes; < 0 unknown
    alerting::PassStats stats;
  };
  std::vector<Pass> steady;
};

// The summed CPU time of the server processes connected to `dbname`;
// -1 when any of them cannot be read.
double ServerCpuMs(db::DB& admin, const Context& ctx, const std::string& dbname) {
  auto pids = admin.pool().Query(
      ctx, "SELECT pid FROM pg_stat_activity WHERE datname = $1 AND pid <> pg_backend_pid()",
      db::Params(dbname));
  if (!pids) return -1;
  double sum = 0;
  for (int i = 0; i < pids->size(); ++i) {
    double ms = ProcessCpuMs(std::atoi(std::string(pids->Value(i, 0)).c_str()));
    if (ms < 0) return -1;
    sum += ms;
  }
  return sum;
}

template <typename F>
double Mean(const std::vector<Size::Pass>& passes, F f) {
  double sum = 0;
  for (const auto& p : passes) sum += f(p);
  return passes.empty() ? 0 : sum / passes.size();
}

template <typename F>
double Median(const std::vector<Size::Pass>& passes, F f) {
  std::vector<double> v;
  for (const auto& p : passes) v.push_back(f(p));
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The server's CPU time per pass: a mean, since the system counts it in
// steps of 10 ms; unknown when any pass could not read it.
double ServerCpu(const Size& z) {
  for (const auto& p : z.steady) {
    if (p.server_cpu < 0) return -1;
  }
  return Mean(z.steady, [](const Size::Pass& p) { return p.server_cpu; });
}

void PrintPass(const char* what, const alerting::PassStats& s, nanoseconds total) {
  std::printf(
      "  %-12s total %8.1f ms | database: rules %6.1f ms, sensors %7.1f ms | engine %6.1f ms"
      " | act %7.1f ms | sensors %zu rules %zu firing %zu opened %zu\n",
      what, Ms(total), Ms(s.rules_read), Ms(s.sensors_read), Ms(s.decide), Ms(s.act), s.sensors,
      s.rules, s.firing, s.opened);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  int runs = 10;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else {
      counts.push_back(std::atoi(argv[i]));
    }
  }
  if (counts.empty()) counts = {10000, 100000};
  runs = std::max(runs, 1);
  auto ctx = Context::Background();

  std::vector<Size> sizes(counts.size());
  for (size_t k = 0; k < counts.size(); ++k) {
    Size& z = sizes[k];
    z.sensors = counts[k];
    z.tdb = std::make_unique<db::testing::TestDatabase>();
    if (!z.tdb->ok()) {
      std::fprintf(stderr, "alert_pass_bench: %s\n", z.tdb->skip_reason().c_str());
      return 2;
    }
    auto migrated = bench::OpenMigrated(ctx, *z.tdb);
    if (!migrated) Die("database", migrated.error());
    z.store = std::move(migrated->store);
    auto fill0 = steady_clock::now();
    Populate(*z.store, ctx, migrated->tenant, z.sensors);
    std::printf("%d sensors: populated in %.1f s\n", z.sensors,
                duration<double>(steady_clock::now() - fill0).count());
    z.engine = std::make_unique<alerting::AlertEngine>(z.store.get(), alerting::AlertEngineOptions{});
  }
  // The server processes are looked up from a connection of their cluster
  // that is not one of theirs.
  auto admin = db::DB::New(ctx, sizes[0].tdb->url());
  if (!admin) Die("admin connection", admin.error());

  for (auto& z : sizes) {
    auto t0 = steady_clock::now();
    auto first = z.engine->Evaluate(ctx);
    std::printf("%d sensors:\n", z.sensors);
    PrintPass("first pass", first, steady_clock::now() - t0);
  }

  // Steady passes, the sizes taking turns.
  for (int r = 0; r < runs; ++r) {
    for (auto& z : sizes) {
      const double server0 = ServerCpuMs(**admin, ctx, z.tdb->name());
      const double cpu0 = ThreadCpuMs();
      auto t0 = steady_clock::now();
      Size::Pass p;
      p.stats = z.engine->Evaluate(ctx);
      p.wall = steady_clock::now() - t0;
      p.engine_cpu = ThreadCpuMs() - cpu0;
      const double server1 = ServerCpuMs(**admin, ctx, z.tdb->name());
      p.server_cpu = server0 < 0 || server1 < 0 ? -1 : server1 - server0;
      z.steady.push_back(p);
    }
  }

  for (auto& z : sizes) {
    std::sort(z.steady.begin(), z.steady.end(),
              [](const Size::Pass& a, const Size::Pass& b) { return a.wall < b.wall; });
    const auto& med = z.steady[z.steady.size() / 2];
    std::printf("%d sensors, %d steady passes:\n", z.sensors, runs);
    PrintPass("steady med", med.stats, med.wall);
    PrintPass("steady min", z.steady.front().stats, z.steady.front().wall);
    const double server = ServerCpu(z);
    std::printf("  CPU per steady pass (mean): engine thread %.1f ms, database server %s\n",
                Mean(z.steady, [](const Size::Pass& p) { return p.engine_cpu; }),
                server < 0 ? "unknown" : (std::to_string(static_cast<int>(server + 0.5)) + " ms").c_str());

    // The sensor query's own execution inside the server, without sending
    // or reading its rows.
    auto conn = z.store->pool().Acquire(ctx);
    if (!conn) Die("acquire", conn.error());
    (void)conn->Exec(ctx, "SET jit = off");
    std::vector<double> server_exec;
    for (int i = 0; i < runs; ++i) {
      auto plan = conn->Query(
          ctx, "EXPLAIN (ANALYZE, TIMING OFF, FORMAT JSON) " + std::string(db::AlertScanSql()),
          db::Params(db::kAlertSampleWindowSeconds));
      if (!plan) Die("explain", plan.error());
      const std::string text(plan->Value(0, 0));
      auto at = text.find("\"Execution Time\": ");
      if (at != std::string::npos) server_exec.push_back(std::atof(text.c_str() + at + 18));
    }
    (void)conn->Exec(ctx, "RESET jit");
    std::sort(server_exec.begin(), server_exec.end());
    if (!server_exec.empty()) {
      std::printf("  sensor query executed in the server: median %.1f ms (rows not sent)\n",
                  server_exec[server_exec.size() / 2]);
    }
  }

  // Each size against the first: the growth of the cost beside the growth
  // of the work.
  const Size& base = sizes[0];
  auto wall = [](const Size& z) {
    return Median(z.steady, [](const Size::Pass& p) { return Ms(p.wall); });
  };
  auto cpu = [](const Size& z) {
    double server = ServerCpu(z);
    double engine = Mean(z.steady, [](const Size::Pass& p) { return p.engine_cpu; });
    return server < 0 ? -1 : server + engine;
  };
  for (size_t k = 1; k < sizes.size(); ++k) {
    const Size& z = sizes[k];
    const double work = static_cast<double>(z.sensors) / base.sensors;
    std::printf("\n%d vs %d sensors (%.1fx the work): steady pass wall %.1fx", z.sensors,
                base.sensors, work, wall(z) / wall(base));
    if (cpu(z) >= 0 && cpu(base) > 0) std::printf(", CPU (engine + database) %.1fx", cpu(z) / cpu(base));
    std::printf("; goal at most %.1fx\n", 1.1 * work);
  }
  return 0;
}
