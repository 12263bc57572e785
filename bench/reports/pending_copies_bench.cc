// Benchmark of reads of the hourly roll-up (`metrics_hourly`, plain
// PostgreSQL layer) while copies of late rows wait for the hourly fold, as
// after agents replay their buffers.
//
// Data: 20 sensors x 30 days at one sample a minute, rolled up; then 300,000
// rows stored late for 10 of them (30,000 each, spread over the 30 days,
// all below the watermark), whose copies stay pending. Figures, each the
// best of 3 runs, in three states: the copies as just stored (the copies
// table's statistics taken while it was empty, its pages not yet marked
// all-visible), after the VACUUM ANALYZE that autovacuum makes of it within
// minutes of such inserts, and after the fold (the copies taken into the
// roll-up, the tables vacuumed):
//   * one sensor's sum(sample_count) over the 30 days (a sensor with copies);
//   * every sensor's sum(sample_count) over the 30 days;
//   * aggregating that sensor's copies alone, and all copies alone, per
//     hour and channel: what reading the copies must cost at least.
// Then whether each pending read costs at most the folded read plus 3 x the
// aggregate of the copies it covers, and whether the sums equal the raw
// rows' count in every state.
//
// Usage: pending_copies_bench [first migration left out, e.g. 056]
//   (default: every migration; a name measures the layer before it)
// Needs BRINDLECOT_TEST_DATABASE_URL (a scratch database is made and
// dropped in that cluster). Takes about a minute.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/filetree.h"
#include "db/migrate.h"
#include "db/testing/testdb.h"
#include "db/timeseries.h"

namespace bc::bench {
namespace {

using Clock = std::chrono::steady_clock;

// The benchmark's clock: data up to here, the roll-up up to an hour before.
constexpr const char* kNow = "2031-06-01T00:00:00Z";
constexpr const char* kFrom = "2031-05-02T00:00:00Z";  // kNow - 30 days
constexpr const char* kSensor = "00000000-0000-4000-8000-000000000001";

[[noreturn]] void Die(const std::string& what, const Error& e) {
  std::fprintf(stderr, "pending_copies_bench: %s: %s\n", what.c_str(), e.Message().c_str());
  std::exit(1);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Exec(db::DB& store, const std::string& sql, const std::vector<db::Param>& params = {}) {
  auto r = params.empty() ? store.pool().Exec(Context::Background(), sql)
                          : store.pool().Query(Context::Background(), sql, params);
  if (!r) Die(sql, r.error());
}

std::string One(db::DB& store, const std::string& sql, const std::vector<db::Param>& params = {}) {
  auto r = store.pool().Query(Context::Background(), sql, params);
  if (!r) Die(sql, r.error());
  return r->size() > 0 && !r->IsNull(0, 0) ? std::string(r->Value(0, 0)) : "";
}

struct Timed {
  double ms;
  std::string value;
};

// Best of 3 runs of a one-value query.
Timed Best(db::DB& store, const std::string& sql, const std::vector<db::Param>& params) {
  Timed out{1e300, ""};
  for (int i = 0; i < 3; ++i) {
    auto start = Clock::now();
    out.value = One(store, sql, params);
    out.ms = std::min(out.ms, Ms(Clock::now() - start));
  }
  return out;
}

constexpr const char* kOneSensor =
    "SELECT sum(sample_count) FROM metrics_hourly "
    "WHERE sensor_id = $1 AND bucket >= $2 AND bucket < $3";
constexpr const char* kAllSensors =
    "SELECT sum(sample_count) FROM metrics_hourly WHERE bucket >= $1 AND bucket < $2";
constexpr const char* kOneSensorCopies =
    "SELECT count(*) FROM (SELECT brindlecot_ts.time_bucket('1 hour', time), channel, "
    "avg(value), min(value), max(value), count(*) FROM brindlecot_ts.metrics_late "
    "WHERE sensor_id = $1 GROUP BY 1, 2) x";
constexpr const char* kAllCopies =
    "SELECT count(*) FROM (SELECT brindlecot_ts.time_bucket('1 hour', time), sensor_id, channel, "
    "avg(value), min(value), max(value), count(*) FROM brindlecot_ts.metrics_late "
    "GROUP BY 1, 2, 3) x";

struct Reads {
  Timed one, all;
};

Reads Read(db::DB& store) {
  return {Best(store, kOneSensor, db::Params(kSensor, kFrom, kNow)),
          Best(store, kAllSensors, db::Params(kFrom, kNow))};
}

}  // namespace
}  // namespace bc::bench

int main(int argc, char** argv) {
  using namespace bc;
  using bench::Exec;
  using bench::One;
  const std::string left_out = argc > 1 ? argv[1] : "";
  db::testing::TestDatabase tdb;
  if (!tdb.ok()) {
    std::fprintf(stderr, "pending_copies_bench: %s\n", tdb.skip_reason().c_str());
    return 1;
  }
  auto opened = db::DB::New(Context::Background(), tdb.url());
  if (!opened) bench::Die("open", opened.error());
  db::DB& store = **opened;
  std::vector<db::FileTree::File> files;
  for (const auto& f : db::EmbeddedMigrations().files()) {
    if (left_out.empty() || f.path < left_out) files.push_back(f);
  }
  if (auto st = db::RunMigrations(Context::Background(), store.pool(), db::FileTree(files)); !st) {
    bench::Die("migrate", st.error());
  }
  if (One(store, "SELECT count(*) FROM pg_namespace WHERE nspname = 'brindlecot_ts'") != "1") {
    std::fprintf(stderr, "pending_copies_bench: the database uses TimescaleDB\n");
    return 1;
  }
  std::printf("schema: %s\n",
              left_out.empty() ? "every migration" : ("the migrations before " + left_out).c_str());
  // Statistics only where the benchmark takes them.
  Exec(store, "ALTER TABLE brindlecot_ts.metrics_late SET (autovacuum_enabled = off)");

  auto start = bench::Clock::now();
  Exec(store,
       "INSERT INTO metrics (time, sensor_id, channel, value) "
       "SELECT $1::timestamptz - i * interval '1 minute', "
       "('00000000-0000-4000-8000-' || lpad(s::text, 12, '0'))::uuid, 'value', i % 97 "
       "FROM generate_series(1, 43200) i, generate_series(1, 20) s",
       db::Params(bench::kNow));
  db::TimeSeriesJobOptions opts;
  opts.now = ParseRFC3339(bench::kNow);
  if (auto ran =
          db::RunTimeSeriesJob(Context::Background(), store, db::TimeSeriesJob::kHourly, opts);
      !ran || !*ran) {
    bench::Die("job", ran ? Error::New("did not run") : ran.error());
  }
  Exec(store, "VACUUM ANALYZE");
  const std::string watermark =
      One(store, "SELECT watermark::text FROM brindlecot_ts.rollups WHERE name = 'metrics_hourly'");
  // 30,000 late rows for each of 10 sensors, every 86 s back from 1 s
  // below the watermark.
  Exec(store,
       "INSERT INTO metrics (time, sensor_id, channel, value) "
       "SELECT $1::timestamptz - interval '1 second' - i * interval '86 seconds', "
       "('00000000-0000-4000-8000-' || lpad(s::text, 12, '0'))::uuid, 'value', i % 13 "
       "FROM generate_series(0, 29999) i, generate_series(1, 10) s",
       db::Params(watermark));
  std::printf("filled in %.0f s: %s raw rows, watermark %s, %s copies pending\n",
              bench::Ms(bench::Clock::now() - start) / 1000,
              One(store, "SELECT count(*) FROM metrics").c_str(), watermark.c_str(),
              One(store, "SELECT count(*) FROM brindlecot_ts.metrics_late").c_str());
  const std::string raw_one =
      One(store, "SELECT count(*) FROM metrics WHERE sensor_id = $1 AND time >= $2 AND time < $3",
          db::Params(bench::kSensor, bench::kFrom, bench::kNow));
  const std::string raw_all =
      One(store, "SELECT count(*) FROM metrics WHERE time >= $1 AND time < $2",
          db::Params(bench::kFrom, bench::kNow));

  const bench::Timed copies_one =
      bench::Best(store, bench::kOneSensorCopies, db::Params(bench::kSensor));
  const bench::Timed copies_all = bench::Best(store, bench::kAllCopies, {});
  const bench::Reads just_stored = bench::Read(store);
  Exec(store, "VACUUM ANALYZE brindlecot_ts.metrics_late");
  const bench::Reads vacuumed = bench::Read(store);
  Exec(store, "SELECT brindlecot_ts.fold_late_rows()");
  Exec(store, "VACUUM ANALYZE brindlecot_ts.metrics_late");
  Exec(store, "VACUUM ANALYZE brindlecot_ts.metrics_hourly_data");
  const bench::Reads folded = bench::Read(store);

  std::printf("aggregating the copies alone: one sensor's %8.1f ms, all %8.1f ms\n", copies_one.ms,
              copies_all.ms);
  std::printf("%-40s %12s %12s\n", "metrics_hourly, 30 days", "one sensor", "all sensors");
  bool exact = true;
  auto line = [&](const char* state, const bench::Reads& r) {
    std::printf("%-40s %9.1f ms %9.1f ms\n", state, r.one.ms, r.all.ms);
    exact = exact && r.one.value == raw_one && r.all.value == raw_all;
  };
  line("copies pending, as just stored", just_stored);
  line("copies pending, after VACUUM ANALYZE", vacuumed);
  line("folded", folded);
  auto bound = [&](const char* what, double pending, double fold, double copies) {
    const double limit = fold + 3 * copies;
    std::printf("%-27s pending %7.1f ms <= folded %6.1f + 3 x copies %6.1f = %7.1f ms: %s\n", what,
                pending, fold, copies, limit, pending <= limit ? "yes" : "NO");
  };
  bound("one sensor, just stored:", just_stored.one.ms, folded.one.ms, copies_one.ms);
  bound("one sensor, vacuumed:", vacuumed.one.ms, folded.one.ms, copies_one.ms);
  bound("all sensors, just stored:", just_stored.all.ms, folded.all.ms, copies_all.ms);
  bound("all sensors, vacuumed:", vacuumed.all.ms, folded.all.ms, copies_all.ms);
  std::printf("sums equal the raw rows' count (one sensor %s, all %s) in every state: %s\n",
              raw_one.c_str(), raw_all.c_str(), exact ? "yes" : "NO");
  return exact ? 0 : 1;
}
