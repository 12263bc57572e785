// Benchmark: a schema upgrade at start-up while other servers read the
// hourly roll-up and agents keep storing (plain PostgreSQL layer).
//
// For each starting schema named (the first migration left out: "055" is a
// database at 054, "056" one at 055): 10 sensors x 30 days at a sample a
// minute, rolled up; then late rows for them over the last 2 days below
// the watermark, as an outage's replay brings them (at 055 and later their
// copies wait for the hourly fold; before, they are merged at once). Then,
// while two sessions read `metrics_hourly` back to back on connections of
// their own (one sensor's 30 days; every sensor's), an insert transaction
// stays open 8 s and an inserter stores a row every 50 ms, the migrations
// that the control server applies at start run with its settings. Printed:
// the reads' times before the upgrade, the time until every migration is
// applied, the tries of the files that waited for locks, the longest read
// and insert during the upgrade, and whether every read gave the sums of
// the raw rows.
//
// Usage: upgrade_under_reads_bench [starting points, e.g. 055,056] [late rows]
//   (default: 055,056 and 300000; a run that has not finished after 120 s
//   is given up)
// Needs BRINDLECOT_TEST_DATABASE_URL (scratch databases are made and
// dropped in that cluster). Takes a few minutes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "db/filetree.h"
#include "db/migrate.h"
#include "db/testing/testdb.h"
#include "db/testing/upgrade_load.h"

namespace bc::bench {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what, const Error& e) {
  std::fprintf(stderr, "upgrade_under_reads_bench: %s: %s\n", what.c_str(), e.Message().c_str());
  std::exit(1);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string One(db::DB& store, const std::string& sql, const std::vector<db::Param>& params = {}) {
  auto r = store.pool().Query(Context::Background(), sql, params);
  if (!r) Die(sql, r.error());
  return r->size() > 0 && !r->IsNull(0, 0) ? std::string(r->Value(0, 0)) : "";
}

constexpr const char* kSensor = "00000000-0000-4000-8000-000000000001";

// Gives false when the upgrade did not finish in time or a read went wrong.
bool Run(const std::string& from, int late_rows) {
  db::testing::TestDatabase tdb;
  if (!tdb.ok()) {
    std::fprintf(stderr, "upgrade_under_reads_bench: %s\n", tdb.skip_reason().c_str());
    std::exit(1);
  }
  auto opened = db::DB::New(Context::Background(), tdb.url());
  if (!opened) Die("open", opened.error());
  db::DB& store = **opened;
  std::vector<db::FileTree::File> before;
  for (const auto& f : db::EmbeddedMigrations().files()) {
    if (f.path < from) before.push_back(f);
  }
  if (auto st = db::RunMigrations(Context::Background(), store.pool(), db::FileTree(before)); !st) {
    Die("migrate", st.error());
  }
  if (One(store, "SELECT count(*) FROM pg_namespace WHERE nspname = 'brindlecot_ts'") != "1") {
    std::fprintf(stderr, "upgrade_under_reads_bench: the database uses TimescaleDB\n");
    std::exit(1);
  }
  const auto fill_start = Clock::now();
  auto watermark =
      db::testing::StoreRolledUpAndLateRows(Context::Background(), store, 43200, late_rows);
  if (!watermark) Die("fill", watermark.error());
  const std::string to = *watermark;
  const std::string copies =
      One(store, "SELECT to_regclass('brindlecot_ts.metrics_late') IS NULL") == "t"
          ? "none (merged as stored)"
          : One(store, "SELECT count(*) FROM brindlecot_ts.metrics_late");

  db::testing::UpgradeLoadOptions opts;
  opts.url = tdb.url();
  opts.sensor = kSensor;
  opts.insert_sensor = "00000000-0000-4000-8000-0000000000ff";
  opts.to = to;
  opts.from = One(store, "SELECT ($1::timestamptz - interval '30 days')::text", db::Params(to));
  opts.want_one = One(store,
                      "SELECT count(*) FROM metrics WHERE sensor_id = $1 AND time >= $2 AND time < $3",
                      db::Params(opts.sensor, opts.from, opts.to));
  opts.want_all = One(store, "SELECT count(*) FROM metrics WHERE time >= $1 AND time < $2",
                      db::Params(opts.from, opts.to));
  std::printf("\nfrom the schema before %s: filled in %.0f s, late copies pending: %s\n",
              from.c_str(), Ms(Clock::now() - fill_start) / 1000, copies.c_str());
  auto timed = [&](const char* sql, const std::vector<db::Param>& params) {
    const auto t0 = Clock::now();
    One(store, sql, params);
    return Ms(Clock::now() - t0);
  };
  std::printf("  a read before the upgrade: one sensor %.0f ms, all sensors %.0f ms\n",
              timed("SELECT sum(sample_count) FROM metrics_hourly "
                    "WHERE sensor_id = $1 AND bucket >= $2 AND bucket < $3",
                    db::Params(opts.sensor, opts.from, opts.to)),
              timed("SELECT sum(sample_count) FROM metrics_hourly WHERE bucket >= $1 AND bucket < $2",
                    db::Params(opts.from, opts.to)));

  db::testing::UpgradeLoad load(opts);
  if (auto st = load.Start(); !st) Die("load", st.error());
  bc::testing::LogCapture logs;
  const auto started = Clock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(120));
  const Status st = db::RunMigrations(ctx, store.pool(), db::EmbeddedMigrations());
  const double took = Ms(Clock::now() - started);
  cancel();
  load.Stop();
  const auto f = load.Figures();
  if (st) {
    std::printf("  every migration applied after %.1f s\n", took / 1000);
  } else {
    std::printf("  NOT applied after %.1f s: %s\n", took / 1000, st.error().Message().c_str());
  }
  for (const auto& line : logs.All()) {
    if (line.find("got its locks") == std::string::npos) continue;
    std::string shown = line;
    while (!shown.empty() && shown.back() == '\n') shown.pop_back();
    std::printf("  %s\n", shown.c_str());
  }
  std::printf("  meanwhile: %d + %d reads (longest %lld ms one sensor, %lld ms all sensors), "
              "%d inserts (longest %lld ms), %zu failed or wrong\n",
              f.reads_one, f.reads_all, static_cast<long long>(f.longest_read_one.count()),
              static_cast<long long>(f.longest_read_all.count()), f.inserts,
              static_cast<long long>(f.longest_insert.count()), f.failures.size());
  for (size_t i = 0; i < f.failures.size() && i < 3; ++i) {
    std::printf("    %s\n", f.failures[i].c_str());
  }
  return st && f.failures.empty();
}

}  // namespace
}  // namespace bc::bench

int main(int argc, char** argv) {
  std::string froms = argc > 1 ? argv[1] : "055,056";
  const int late_rows = argc > 2 ? std::atoi(argv[2]) : 300000;
  bool ok = true;
  std::stringstream list(froms);
  for (std::string from; std::getline(list, from, ',');) ok = bc::bench::Run(from, late_rows) && ok;
  return ok ? 0 : 1;
}
