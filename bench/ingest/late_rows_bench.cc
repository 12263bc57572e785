// Benchmark of what the late-row machinery of the plain time-series layer
// costs ingest, and of what it no longer holds up.
//
//  1. Inserts per second with pgbench (4 clients, prepared statements) with
//     the late-row trigger disabled ("none") and enabled (the threshold at
//     the whole hour before now - 1 hour, so every row is on time), runs
//     alternating in the same database: single rows through the store's
//     insert procedure "metric-c" (the agent in database mode, the RPC
//     PushMetric) and as a plain INSERT, and INSERTs of 100 rows. Medians
//     of `rounds` runs each and the ratio.
//  2. A row 5 hours old stored through "metric-c" while a daily job's
//     transaction is held open (brindlecot_ts.run_job('daily')), and the
//     same row on time: milliseconds per insert.
//  3. VACUUM (FREEZE) of `metrics` (`vacuum rows` rows) while the hourly
//     job has a threshold to raise and 4 writers insert single rows: the
//     vacuum's time, whether the job raised the threshold during it or
//     after, and the writers' slowest and 99th-percentile insert in that
//     time.
//
//  4. (alone, "raise") How long a threshold raise holds inserts back: in
//     each of `trials` trials a transaction holds `metrics` (an insert under
//     way), the hourly job (RunTimeSeriesJob, one try with the default lock
//     timeout) waits to raise the threshold, an insert queues behind it, and
//     the holder commits after a pause that ends near the lock timeout
//     (from 15 ms before it to 5 ms after). Figures: the queued insert's
//     wait (longest, 99th percentile) against the lock timeout, and, in the
//     trials where the raise had the lock, from the holder's commit to the
//     end of the queued insert (neither of which waits for the disk): the
//     raise's own work and commit.
//
// Usage: late_rows_bench [seconds per run] [rounds] [vacuum rows]
//   (defaults 5, 5, 5000000)
//        late_rows_bench raise [trials]   (default 200)
// Needs BRINDLECOT_TEST_DATABASE_URL (a scratch database is made and
// dropped in that cluster) and pgbench.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/migrated_db.h"
#include "db/timeseries.h"

namespace bc::bench {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what, const Error& e) {
  std::fprintf(stderr, "late_rows_bench: %s: %s\n", what.c_str(), e.Message().c_str());
  std::exit(1);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Exec(db::DB& store, const std::string& sql) {
  if (auto r = store.pool().Exec(Context::Background(), sql); !r) Die(sql, r.error());
}

std::string One(db::DB& store, const std::string& sql) {
  auto r = store.pool().Query(Context::Background(), sql);
  if (!r) Die(sql, r.error());
  return r->size() > 0 ? std::string(r->Value(0, 0)) : "";
}

// One pgbench run of `script` for `seconds`: transactions per second.
double Pgbench(const std::string& url, const std::string& script, int seconds) {
  const std::string file = "/tmp/late_rows_bench.sql";
  std::ofstream(file) << script;
  const std::string cmd = fmt::format(
      "pgbench -n -M prepared -c 4 -j 4 -T {} -f {} '{}' 2>&1", seconds, file, url);
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) Die("pgbench", Error::New("cannot start"));
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  auto at = out.find("tps = ");
  if (at == std::string::npos) Die("pgbench", Error::New(out));
  return std::atof(out.c_str() + at + 6);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void InsertRates(db::DB& store, const std::string& url, int seconds, int rounds) {
  const std::string sensor =
      "('00000000-0000-4000-8000-' || lpad((1 + floor(random() * 1000))::int::text, 12, "
      "'0'))::uuid";
  const struct {
    const char* name;
    std::string script;
  } kinds[] = {
      {"single rows, \"metric-c\"",
       "\\set s random(1, 1000)\n"
       "SELECT * FROM \"metric-c\"(('00000000-0000-4000-8000-' || lpad(:s::text, 12, '0'))::uuid, "
       "'value', random(), 'ms', now());\n"},
      {"single rows, INSERT",
       "\\set s random(1, 1000)\n"
       "INSERT INTO metrics (time, sensor_id, channel, value) VALUES (now(), "
       "('00000000-0000-4000-8000-' || lpad(:s::text, 12, '0'))::uuid, 'value', random());\n"},
      {"INSERTs of 100 rows",
       "INSERT INTO metrics (time, sensor_id, channel, value) SELECT now(), " + sensor +
           ", 'value', random() FROM generate_series(1, 100);\n"},
  };
  std::printf("1. inserts per second, 4 pgbench clients, %d runs of %d s each, alternating:\n",
              rounds, seconds);
  for (const auto& k : kinds) {
    std::vector<double> none, with;
    auto trigger = [&](bool on) {
      Exec(store, on ? "SELECT brindlecot_ts.set_late_threshold(threshold) "
                       "FROM brindlecot_ts.rollups WHERE name = 'metrics_hourly'"
                     : "DROP TRIGGER IF EXISTS metrics_late_rows ON metrics");
    };
    auto run = [&](bool on) {
      trigger(on);
      (on ? with : none).push_back(Pgbench(url, k.script, seconds));
    };
    // In turns, each first every other round, so that the table's growth
    // weighs on both alike.
    for (int i = 0; i < rounds; ++i) {
      run(i % 2 == 1);
      run(i % 2 == 0);
    }
    trigger(true);
    const double n = Median(none), w = Median(with);
    std::printf("   %-24s none %8.0f/s, with the late-row trigger %8.0f/s: %.3f of none\n", k.name,
                n, w, w / n);
  }
  Exec(store, "TRUNCATE metrics");
}

void LateRowWhileAJobIsOpen(db::DB& store) {
  const auto ctx = Context::Background();
  // Something for the job to hold: a day of rolled-up rows and late copies.
  Exec(store,
       "INSERT INTO metrics (time, sensor_id, channel, value) "
       "SELECT now() - i * interval '1 minute', "
       "('00000000-0000-4000-8000-' || lpad((i % 100)::text, 12, '0'))::uuid, 'value', i "
       "FROM generate_series(1, 1440 * 10) i");
  if (auto ran = db::RunTimeSeriesJob(ctx, store, db::TimeSeriesJob::kHourly); !ran) {
    Die("job", ran.error());
  }
  Exec(store, "INSERT INTO metrics (time, sensor_id, channel, value) "
              "SELECT now() - interval '6 hours', "
              "'00000000-0000-4000-8000-000000000001'::uuid, 'value', 1 FROM generate_series(1, 10)");
  auto job = store.pool().Acquire(ctx);
  if (!job) Die("acquire", job.error());
  if (auto r = job->Exec(ctx, "BEGIN"); !r) Die("begin", r.error());
  if (auto r = job->Query(ctx, "SELECT brindlecot_ts.run_job('daily')"); !r) Die("job", r.error());
  auto time_insert = [&](const char* age) {
    std::vector<double> ms;
    for (int i = 0; i < 20; ++i) {
      auto start = Clock::now();
      auto r = store.pool().Query(
          ctx,
          fmt::format("SELECT * FROM \"metric-c\"('00000000-0000-4000-8000-000000000002', "
                      "'value', 1, NULL, now() - interval '{}')",
                      age));
      if (!r) Die("insert", r.error());
      ms.push_back(Ms(Clock::now() - start));
    }
    return ms;
  };
  auto late = time_insert("5 hours");
  auto fresh = time_insert("0 seconds");
  if (auto r = job->Exec(ctx, "COMMIT"); !r) Die("commit", r.error());
  std::printf("2. with a daily job's transaction held open: a row 5 hours old stored in %.2f ms "
              "(slowest of 20 %.2f ms), a row on time in %.2f ms\n",
              Median(late), *std::max_element(late.begin(), late.end()), Median(fresh));
}

void VacuumAcrossARaise(db::DB& store, long long rows) {
  const auto ctx = Context::Background();
  Exec(store, "TRUNCATE metrics");
  Exec(store, fmt::format("INSERT INTO metrics (time, sensor_id, channel, value) "
                          "SELECT now() - (i % 86400) * interval '1 second', "
                          "('00000000-0000-4000-8000-' || lpad((i % 500)::text, 12, '0'))::uuid, "
                          "'value', i FROM generate_series(1, {}) i",
                          rows));
  // A threshold two hours behind: the next job has one to raise.
  Exec(store, "SELECT brindlecot_ts.set_late_threshold("
              "brindlecot_ts.time_bucket('1 hour', now() - interval '3 hours'))");
  Exec(store, "UPDATE brindlecot_ts.rollups SET watermark = LEAST(watermark, threshold) "
              "WHERE name = 'metrics_hourly'");
  const std::string before = One(store, "SELECT threshold::text FROM brindlecot_ts.rollups "
                                        "WHERE name = 'metrics_hourly'");

  std::atomic<bool> vacuuming{false}, done{false};
  std::vector<std::vector<double>> lat(4);
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      auto c = store.pool().Acquire(ctx);
      if (!c) Die("acquire", c.error());
      while (!done.load()) {
        auto start = Clock::now();
        auto r = c->QueryPrepared(ctx,
                                  "INSERT INTO metrics (time, sensor_id, channel, value) "
                                  "VALUES (now(), $1, 'value', 1)",
                                  db::Params(fmt::format("00000000-0000-4000-8000-{:012d}", w)));
        if (!r) Die("insert", r.error());
        if (vacuuming.load()) lat[w].push_back(Ms(Clock::now() - start));
      }
    });
  }
  auto vac = store.pool().Acquire(ctx);
  if (!vac) Die("acquire", vac.error());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  vacuuming = true;
  const auto vac_start = Clock::now();
  std::thread vacuum([&] {
    if (auto r = vac->Exec(ctx, "VACUUM (FREEZE) metrics"); !r) Die("vacuum", r.error());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::atomic<double> raised_at{-1};
  std::thread job([&] {
    db::TimeSeriesJobOptions opts;
    opts.patience = std::chrono::minutes(30);
    auto ran = db::RunTimeSeriesJob(ctx, store, db::TimeSeriesJob::kHourly, opts);
    if (!ran) Die("job", ran.error());
    raised_at = Ms(Clock::now() - vac_start);
  });
  vacuum.join();
  const double vac_ms = Ms(Clock::now() - vac_start);
  vacuuming = false;
  job.join();
  done = true;
  for (auto& t : writers) t.join();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  const std::string after = One(store, "SELECT threshold::text FROM brindlecot_ts.rollups "
                                       "WHERE name = 'metrics_hourly'");
  std::printf("3. VACUUM (FREEZE) of %lld rows took %.0f ms; the hourly job (threshold %s -> %s) "
              "ended %.0f ms after it began; %zu inserts meanwhile: slowest %.1f ms, 99th "
              "percentile %.1f ms, median %.2f ms\n",
              rows, vac_ms, before.c_str(), after.c_str(), raised_at.load(), all.size(),
              all.empty() ? 0 : all.back(), all.empty() ? 0 : all[all.size() * 99 / 100],
              all.empty() ? 0 : all[all.size() / 2]);
}

// The queued insert's wait and, when the raise had the lock, the time from
// the holder's commit to the end of that insert.
void RaiseHold(db::DB& store, int trials) {
  const auto ctx = Context::Background();
  const db::TimeSeriesJobOptions defaults;
  const double timeout_ms = static_cast<double>(defaults.lock_timeout.count());
  const Time start = *ParseRFC3339("2031-01-01T00:00:00Z");
  auto waiting = [&](const std::string& like) {
    return One(store, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                      "AND wait_event_type = 'Lock' AND query LIKE '" + like + "'") != "0";
  };
  // Neither the holder's commit nor the queued insert's waits for the disk,
  // so that the time between the two is the raise's.
  auto writer_conn = store.pool().Acquire(ctx);
  if (!writer_conn) Die("acquire", writer_conn.error());
  if (auto r = writer_conn->Exec(ctx, "SET synchronous_commit = off"); !r) Die("set", r.error());
  std::mt19937 rng(7);
  std::vector<double> waits, holds;
  int raised_count = 0;
  for (int t = 0; t < trials; ++t) {
    // Each trial's clock an hour on, so that there is a threshold to raise.
    const Time now{start.unix_sec + (t + 2) * 3600, 0, 0};
    auto holder = store.pool().Acquire(ctx);
    if (!holder) Die("acquire", holder.error());
    if (auto r = holder->Exec(ctx, "BEGIN"); !r) Die("begin", r.error());
    if (auto r = holder->Exec(ctx, "SET LOCAL synchronous_commit = off"); !r) Die("set", r.error());
    if (auto r = holder->Query(ctx,
                               "INSERT INTO metrics (time, sensor_id, channel, value) "
                               "VALUES ($1, '00000000-0000-4000-8000-000000000001', 'value', 1)",
                               db::Params(now));
        !r) {
      Die("hold", r.error());
    }
    const std::string before = One(store, "SELECT threshold::text FROM brindlecot_ts.rollups "
                                          "WHERE name = 'metrics_hourly'");
    db::TimeSeriesJobOptions opts;
    opts.patience = std::chrono::milliseconds(0);  // one try
    opts.now = now;
    std::thread job([&] {
      auto ran = db::RunTimeSeriesJob(ctx, store, db::TimeSeriesJob::kHourly, opts);
      if (!ran) Die("job", ran.error());
    });
    while (!waiting("%raise_threshold%")) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const auto raise_waits = Clock::now();
    Clock::time_point insert_start, insert_end;
    std::thread writer([&] {
      insert_start = Clock::now();
      auto r = writer_conn->Query(ctx,
                                  "INSERT INTO metrics (time, sensor_id, channel, value) "
                                  "VALUES ($1, '00000000-0000-4000-8000-000000000002', 'value', 2)",
                                  db::Params(now));
      insert_end = Clock::now();
      if (!r) Die("insert", r.error());
    });
    while (!waiting("INSERT INTO metrics%000000000002%")) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Commit between 15 ms before the lock timeout and 5 ms after it.
    const auto release_at =
        raise_waits + std::chrono::microseconds(static_cast<int64_t>(
                          (timeout_ms - 15 + static_cast<double>(rng() % 20000) / 1000) * 1000));
    std::this_thread::sleep_until(release_at);
    const auto released = Clock::now();
    if (auto r = holder->Exec(ctx, "COMMIT"); !r) Die("commit", r.error());
    writer.join();
    job.join();
    waits.push_back(Ms(insert_end - insert_start));
    if (One(store, "SELECT threshold::text FROM brindlecot_ts.rollups "
                   "WHERE name = 'metrics_hourly'") != before) {
      ++raised_count;
      holds.push_back(Ms(insert_end - released));
    }
  }
  std::sort(waits.begin(), waits.end());
  std::sort(holds.begin(), holds.end());
  auto pct = [](const std::vector<double>& v, int p) {
    return v.empty() ? 0.0 : v[std::min(v.size() - 1, v.size() * p / 100)];
  };
  std::printf("4. %d threshold raises behind a held lock (lock timeout %.0f ms), one insert "
              "queued behind each:\n",
              trials, timeout_ms);
  std::printf("   the queued insert waited: longest %.1f ms, 99th percentile %.1f ms, median %.1f "
              "ms; %zu of %d waits above the lock timeout\n",
              waits.back(), pct(waits, 99), pct(waits, 50),
              static_cast<size_t>(std::count_if(waits.begin(), waits.end(),
                                                [&](double w) { return w > timeout_ms; })),
              trials);
  std::printf("   %d raises had the lock; from the holder's commit to the queued insert's end: "
              "longest %.2f ms, 99th percentile %.2f ms, median %.2f ms\n",
              raised_count, holds.empty() ? 0 : holds.back(), pct(holds, 99), pct(holds, 50));
}

}  // namespace
}  // namespace bc::bench

int main(int argc, char** argv) {
  using namespace bc;
  const bool raise_only = argc > 1 && std::string(argv[1]) == "raise";
  const int seconds = argc > 1 && !raise_only ? std::atoi(argv[1]) : 5;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const long long vacuum_rows = argc > 3 ? std::atoll(argv[3]) : 5'000'000;
  db::testing::TestDatabase tdb;
  if (!tdb.ok()) {
    std::fprintf(stderr, "late_rows_bench: %s\n", tdb.skip_reason().c_str());
    return 1;
  }
  auto m = bench::OpenMigrated(Context::Background(), tdb);
  if (!m) bench::Die("open", m.error());
  db::DB& store = *m->store;
  if (raise_only) {
    bench::RaiseHold(store, argc > 2 ? std::atoi(argv[2]) : 200);
    return 0;
  }
  if (auto ran = db::RunTimeSeriesJob(Context::Background(), store, db::TimeSeriesJob::kHourly);
      !ran) {
    bench::Die("job", ran.error());
  }
  std::printf("late-row threshold: %s\n",
              bench::One(store, "SELECT threshold::text FROM brindlecot_ts.rollups "
                                "WHERE name = 'metrics_hourly'")
                  .c_str());
  bench::InsertRates(store, tdb.url(), seconds, rounds);
  bench::LateRowWhileAJobIsOpen(store);
  bench::VacuumAcrossARaise(store, vacuum_rows);
  return 0;
}
