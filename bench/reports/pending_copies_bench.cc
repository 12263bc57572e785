// Benchmark of reads of the hourly roll-up (`metrics_hourly`, plain
// PostgreSQL layer) while copies of late rows wait for the hourly fold, as
// after agents replay their buffers.
//
// Data: 20 sensors x 30 days at one sample a minute, rolled up; then, for
// each of two layouts, 300,000 rows stored late for 10 of the sensors
// (30,000 each, all below the watermark), whose copies stay pending:
//   * spread over the 30 days (a row every 86 s);
//   * an outage's replay: the last 2 days only (a row every 5.76 s).
// Each layout comes twice: the first replay is folded and the copies table
// then vacuumed without giving its pages back, so that its statistics say
// "empty" over the pages it keeps (as after any fold whose vacuum could not
// truncate the table, or after an ANALYZE alone); the second replay's copies
// are measured in three states: as just stored under those statistics,
// after an ANALYZE of the copies table, and folded (taken into the roll-up,
// the tables vacuumed). Figures, each the best of 3 runs:
//   * one sensor's sum(sample_count) over the 30 days (a sensor with copies);
//   * every sensor's sum(sample_count) over the 30 days;
//   * aggregating that sensor's copies alone, and all copies alone, per
//     hour and channel: what reading the copies must cost at least (the
//     lower figure of the two pending states).
// Then whether each pending read costs at most the folded read plus 3 x the
// aggregate of the copies it covers, and whether the sums equal the raw
// rows' count in every state.
//
// Usage: pending_copies_bench [first migration left out, e.g. 057]
//   (default: every migration; a name measures the layer before it)
// Needs BRINDLECOT_TEST_DATABASE_URL (a scratch database is made and
// dropped in that cluster). Takes a few minutes.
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

// How late rows are laid out over the 30 days below the watermark.
struct Layout {
  const char* name;
  const char* step;  // between one sensor's rows, 30,000 of them
};

constexpr Layout kLayouts[] = {
    {"spread over the 30 days", "86 seconds"},
    {"an outage's replay, the last 2 days", "5.76 seconds"},
};

// 30,000 late rows for each of 10 sensors, `step` apart back from 1 s
// below the watermark.
void StoreLate(db::DB& store, const std::string& watermark, const Layout& layout) {
  Exec(store,
       "INSERT INTO metrics (time, sensor_id, channel, value) "
       "SELECT $1::timestamptz - interval '1 second' - i * $2::interval, "
       "('00000000-0000-4000-8000-' || lpad(s::text, 12, '0'))::uuid, 'value', i % 13 "
       "FROM generate_series(0, 29999) i, generate_series(1, 10) s",
       db::Params(watermark, std::string(layout.step)));
}

// One layout: a replay folded and its table vacuumed without truncation,
// then a second replay measured as stored, analysed and folded. Prints the
// figures; gives false when a sum differs from the raw rows' count.
bool Measure(db::DB& store, const std::string& watermark, const Layout& layout) {
  StoreLate(store, watermark, layout);
  Exec(store, "SELECT brindlecot_ts.fold_late_rows()");
  Exec(store, "VACUUM (ANALYZE, TRUNCATE false) brindlecot_ts.metrics_late");
  const std::string stats = One(store,
                                "SELECT relpages || ' pages, ' || reltuples || ' rows' "
                                "FROM pg_class WHERE oid = 'brindlecot_ts.metrics_late'::regclass");
  StoreLate(store, watermark, layout);
  const std::string raw_one =
      One(store, "SELECT count(*) FROM metrics WHERE sensor_id = $1 AND time >= $2 AND time < $3",
          db::Params(kSensor, kFrom, kNow));
  const std::string raw_all =
      One(store, "SELECT count(*) FROM metrics WHERE time >= $1 AND time < $2",
          db::Params(kFrom, kNow));

  const Timed stored_copies_one = Best(store, kOneSensorCopies, db::Params(kSensor));
  const Timed stored_copies_all = Best(store, kAllCopies, {});
  const Reads stored = Read(store);
  Exec(store, "ANALYZE brindlecot_ts.metrics_late");
  const Timed copies_one_analysed = Best(store, kOneSensorCopies, db::Params(kSensor));
  const Timed copies_all_analysed = Best(store, kAllCopies, {});
  const Reads analysed = Read(store);
  Exec(store, "SELECT brindlecot_ts.fold_late_rows()");
  Exec(store, "VACUUM ANALYZE brindlecot_ts.metrics_late");
  Exec(store, "VACUUM ANALYZE brindlecot_ts.metrics_hourly_data");
  const Reads folded = Read(store);

  const double copies_one = std::min(stored_copies_one.ms, copies_one_analysed.ms);
  const double copies_all = std::min(stored_copies_all.ms, copies_all_analysed.ms);
  std::printf("\n== copies %s (before the replay, the copies table: %s)\n", layout.name,
              stats.c_str());
  std::printf("aggregating the copies alone: one sensor's %.1f / %.1f ms, all %.1f / %.1f ms "
              "(as stored / analysed)\n",
              stored_copies_one.ms, copies_one_analysed.ms, stored_copies_all.ms,
              copies_all_analysed.ms);
  std::printf("%-44s %12s %12s\n", "metrics_hourly, 30 days", "one sensor", "all sensors");
  bool exact = true;
  auto line = [&](const char* state, const Reads& r) {
    std::printf("%-44s %9.1f ms %9.1f ms\n", state, r.one.ms, r.all.ms);
    exact = exact && r.one.value == raw_one && r.all.value == raw_all;
  };
  line("copies pending, stored on empty statistics", stored);
  line("copies pending, after ANALYZE", analysed);
  line("folded", folded);
  auto bound = [&](const char* what, double pending, double fold, double copies) {
    const double limit = fold + 3 * copies;
    std::printf("%-27s pending %7.1f ms <= folded %6.1f + 3 x copies %6.1f = %7.1f ms: %s\n", what,
                pending, fold, copies, limit, pending <= limit ? "yes" : "NO");
  };
  bound("one sensor, as stored:", stored.one.ms, folded.one.ms, copies_one);
  bound("one sensor, analysed:", analysed.one.ms, folded.one.ms, copies_one);
  bound("all sensors, as stored:", stored.all.ms, folded.all.ms, copies_all);
  bound("all sensors, analysed:", analysed.all.ms, folded.all.ms, copies_all);
  std::printf("sums equal the raw rows' count (one sensor %s, all %s) in every state: %s\n",
              raw_one.c_str(), raw_all.c_str(), exact ? "yes" : "NO");
  return exact;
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
  std::printf(
      "filled in %.0f s: %s raw rows on time, watermark %s; per layout 2 x 300,000 late rows\n",
      bench::Ms(bench::Clock::now() - start) / 1000,
      One(store, "SELECT count(*) FROM metrics").c_str(), watermark.c_str());
  bool exact = true;
  for (const auto& layout : bench::kLayouts) {
    exact = bench::Measure(store, watermark, layout) && exact;
  }
  return exact ? 0 : 1;
}
