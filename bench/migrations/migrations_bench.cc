// Benchmark: applying all migrations to an empty database, and the
// time-series jobs of the plain PostgreSQL layer over one million raw rows.
//
// Usage: migrations_bench [admin-url] [rows]
// The admin URL defaults to BRINDLECOT_TEST_DATABASE_URL; each run creates
// its own databases in that cluster and drops them again.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/uuid.h"
#include "db/db.h"
#include "db/filetree.h"
#include "db/migrate.h"
#include "db/timeseries.h"

using namespace bc;
using namespace bc::db;
using Clock = std::chrono::steady_clock;

namespace {

std::string WithDatabase(const std::string& url, const std::string& name) {
  auto scheme = url.find("://");
  auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  auto q = url.find('?');
  std::string base = slash == std::string::npos ? url.substr(0, q) : url.substr(0, slash);
  std::string query = q == std::string::npos ? "" : url.substr(q);
  return base + "/" + name + query;
}

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

[[noreturn]] void Die(const std::string& what, const Error& e) {
  std::fprintf(stderr, "migrations_bench: %s: %s\n", what.c_str(), e.Message().c_str());
  std::exit(1);
}

class ScratchDatabase {
 public:
  explicit ScratchDatabase(DB& admin) : admin_(admin), name_("bench_" + NewUUID().substr(0, 8)) {
    auto r = admin_.pool().Exec(Context::Background(), "CREATE DATABASE " + name_);
    if (!r) Die("create database", r.error());
  }
  ~ScratchDatabase() {
    (void)admin_.pool().Exec(Context::Background(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }
  const std::string& name() const { return name_; }

 private:
  DB& admin_;
  std::string name_;
};

double TimeQuery(DB& db, const std::string& sql) {
  auto start = Clock::now();
  auto r = db.pool().Exec(Context::Background(), sql);
  if (!r) Die(sql, r.error());
  return Ms(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  std::string admin_url = argc > 1 ? argv[1] : Getenv("BRINDLECOT_TEST_DATABASE_URL");
  long long rows = argc > 2 ? std::atoll(argv[2]) : 1000000;
  if (admin_url.empty()) {
    std::fprintf(stderr, "usage: migrations_bench [admin-url] [rows] "
                         "(or set BRINDLECOT_TEST_DATABASE_URL)\n");
    return 2;
  }
  auto ctx = Context::Background();
  auto admin = DB::New(ctx, admin_url);
  if (!admin) Die("connect", admin.error());

  // 1. All 37 migrations on an empty database, five times.
  std::vector<double> runs;
  for (int i = 0; i < 5; ++i) {
    ScratchDatabase scratch(**admin);
    auto db = DB::New(ctx, WithDatabase(admin_url, scratch.name()));
    if (!db) Die("connect scratch", db.error());
    auto start = Clock::now();
    auto st = RunMigrations(ctx, (*db)->pool(), EmbeddedMigrations());
    if (!st) Die("migrate", st.error());
    runs.push_back(Ms(Clock::now() - start));
    auto again = Clock::now();
    st = RunMigrations(ctx, (*db)->pool(), EmbeddedMigrations());
    if (!st) Die("migrate again", st.error());
    if (i == 0) std::printf("re-run with nothing to apply: %.1f ms\n", Ms(Clock::now() - again));
  }
  std::sort(runs.begin(), runs.end());
  std::printf("apply all migrations to an empty database: min %.1f ms, median %.1f ms, max %.1f ms "
              "(5 runs)\n",
              runs.front(), runs[2], runs.back());

  // 2. The time-series jobs over `rows` raw samples: 500 sensors, two
  // channels, one sample a minute each, ending now.
  ScratchDatabase scratch(**admin);
  auto db = DB::New(ctx, WithDatabase(admin_url, scratch.name()));
  if (!db) Die("connect scratch", db.error());
  if (auto st = RunMigrations(ctx, (*db)->pool(), EmbeddedMigrations()); !st) Die("migrate", st.error());
  const long long sensors = 500, channels = 2;
  long long points = std::max(1LL, rows / (sensors * channels));
  double load = TimeQuery(**db, fmt::format(
      "INSERT INTO metrics (time, sensor_id, channel, value, unit) "
      "SELECT now() - (p * interval '1 minute'), "
      "       ('00000000-0000-4000-8000-' || lpad(s::text, 12, '0'))::uuid, "
      "       CASE c WHEN 0 THEN 'value' ELSE 'loss' END, random() * 100, 'ms' "
      "FROM generate_series(0, {}) p, generate_series(1, {}) s, generate_series(0, {}) c",
      points - 1, sensors, channels - 1));
  (void)TimeQuery(**db, "ANALYZE metrics");
  auto count = (*db)->pool().Query(ctx, "SELECT count(*), min(time), max(time) FROM metrics");
  if (!count) Die("count", count.error());
  std::printf("loaded %s raw rows (%s .. %s) in %.0f ms\n", std::string(count->Value(0, 0)).c_str(),
              std::string(count->Value(0, 1)).c_str(), std::string(count->Value(0, 2)).c_str(), load);

  // The jobs as the control server runs them: the late-row threshold
  // raised, then the roll-ups, each step a transaction of its own.
  auto job = [&](TimeSeriesJob kind) {
    auto start = Clock::now();
    auto ran = RunTimeSeriesJob(ctx, **db, kind);
    if (!ran) Die("job", ran.error());
    return Ms(Clock::now() - start);
  };
  double first = job(TimeSeriesJob::kHourly);
  auto rolled = (*db)->pool().Query(ctx, "SELECT count(*) FROM brindlecot_ts.metrics_hourly_data");
  if (!rolled) Die("count", rolled.error());
  std::printf("hourly job, first run (everything up to the last whole hour): %.0f ms, %s hourly rows\n",
              first, std::string(rolled->Value(0, 0)).c_str());
  double steady = job(TimeSeriesJob::kHourly);
  std::printf("hourly job, steady state (nothing new to roll up): %.0f ms\n", steady);
  double daily = job(TimeSeriesJob::kDaily);
  std::printf("daily job (hourly + daily refresh + retention): %.0f ms\n", daily);
  double view = TimeQuery(**db,
      "SELECT count(*) FROM metrics_hourly WHERE sensor_id = '00000000-0000-4000-8000-000000000007' "
      "AND bucket >= now() - interval '24 hours'");
  std::printf("read 24 hours of one sensor from metrics_hourly (real-time view): %.1f ms\n", view);
  return 0;
}
