#include "db/testing/upgrade_load.h"

#include <algorithm>

#include <fmt/format.h>

#include "db/db.h"

namespace bc::db::testing {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds Since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t);
}

// The sum read, padded to the read's hold: the sleep runs in the same
// statement, so the view's lock is held for both.
constexpr const char* kReadOne =
    "SELECT (SELECT sum(sample_count) FROM metrics_hourly "
    "        WHERE sensor_id = $1 AND bucket >= $2 AND bucket < $3)::text, "
    "       pg_sleep(greatest(0, $4::float8 - extract(epoch FROM clock_timestamp() - "
    "                                                 statement_timestamp())))";
constexpr const char* kReadAll =
    "SELECT (SELECT sum(sample_count) FROM metrics_hourly "
    "        WHERE bucket >= $1 AND bucket < $2)::text, "
    "       pg_sleep(greatest(0, $3::float8 - extract(epoch FROM clock_timestamp() - "
    "                                                 statement_timestamp())))";
constexpr const char* kInsert =
    "INSERT INTO metrics (time, sensor_id, channel, value) VALUES (now(), $1, 'value', 1)";

}  // namespace

StatusOr<std::string> StoreRolledUpAndLateRows(const Context& ctx, DB& db, int minutes,
                                               int late_rows) {
  Pool& pool = db.pool();
  auto stored = pool.Query(
      ctx,
      "INSERT INTO metrics (time, sensor_id, channel, value) "
      "SELECT now() - i * interval '1 minute', "
      "       ('00000000-0000-4000-8000-' || lpad(s::text, 12, '0'))::uuid, 'value', i % 97 "
      "FROM generate_series(1, $1::int) i, generate_series(1, 10) s",
      Params(minutes));
  if (!stored) return bc::Fail(stored.error());
  // Schemas from 055 on raise the threshold apart from the job.
  auto job = pool.Exec(ctx,
                       "DO $$ BEGIN "
                       "  IF to_regprocedure('brindlecot_ts.raise_threshold(timestamptz)') "
                       "     IS NOT NULL THEN "
                       "    PERFORM brindlecot_ts.raise_threshold(now()); "
                       "  END IF; "
                       "  PERFORM brindlecot_ts.run_job('hourly', now()); "
                       "END $$");
  if (!job) return bc::Fail(job.error());
  // Statistics as after a fold: the copies' table, if any, analysed empty.
  if (auto r = pool.Exec(ctx, "ANALYZE"); !r) return bc::Fail(r.error());
  auto mark = pool.Query(
      ctx, "SELECT watermark::text FROM brindlecot_ts.rollups WHERE name = 'metrics_hourly'");
  if (!mark) return bc::Fail(mark.error());
  if (mark->size() == 0) return bc::Fail(ErrNoRows());
  std::string watermark(mark->Value(0, 0));
  if (late_rows >= 10) {
    auto late = pool.Query(
        ctx,
        "INSERT INTO metrics (time, sensor_id, channel, value) "
        "SELECT $1::timestamptz - interval '1 second' "
        "       - i * (interval '2 days' / ($2::int / 10)), "
        "       ('00000000-0000-4000-8000-' || lpad(s::text, 12, '0'))::uuid, 'value', i % 13 "
        "FROM generate_series(0, $2::int / 10 - 1) i, generate_series(1, 10) s",
        Params(watermark, late_rows));
    if (!late) return bc::Fail(late.error());
  }
  return watermark;
}

// One session of the load: its own store handle and connection.
struct UpgradeLoad::Session {
  std::unique_ptr<DB> db;
  Conn conn;
};

UpgradeLoad::UpgradeLoad(UpgradeLoadOptions opts) : opts_(std::move(opts)) {
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
}

UpgradeLoad::~UpgradeLoad() { Stop(); }

void UpgradeLoad::Fail(const std::string& what, const std::string& error) {
  std::lock_guard lock(mu_);
  figures_.failures.push_back(what + ": " + error);
}

Status UpgradeLoad::Start() {
  for (int i = 0; i < 4; ++i) {
    auto db = DB::New(ctx_, opts_.url);
    if (!db) return bc::Fail(db.error());
    auto conn = (*db)->pool().Acquire(ctx_);
    if (!conn) return bc::Fail(conn.error());
    sessions_.push_back(std::make_unique<Session>(Session{std::move(*db), std::move(*conn)}));
  }
  Conn& held = sessions_[3]->conn;
  if (auto r = held.Exec(ctx_, "BEGIN"); !r) return bc::Fail(r.error());
  if (auto r = held.Query(ctx_, kInsert, Params(opts_.insert_sensor)); !r) {
    return bc::Fail(r.error());
  }
  const auto held_from = Clock::now();
  const double hold_s = std::chrono::duration<double>(opts_.read_hold).count();

  auto reader = [this, hold_s](Conn& conn, bool one) {
    const std::string what = one ? "read of one sensor" : "read of all sensors";
    const std::string& want = one ? opts_.want_one : opts_.want_all;
    if (!one) ctx_.SleepFor(opts_.read_hold / 2);
    while (!ctx_.Done()) {
      const auto t0 = Clock::now();
      auto r = one ? conn.Query(ctx_, kReadOne, Params(opts_.sensor, opts_.from, opts_.to, hold_s))
                   : conn.Query(ctx_, kReadAll, Params(opts_.from, opts_.to, hold_s));
      const auto took = Since(t0);
      if (ctx_.Done()) break;
      if (!r) {
        Fail(what, r.error().Message());
        continue;
      }
      if (std::string got(r->Value(0, 0)); got != want) {
        Fail(what, fmt::format("sum {} where {} was stored", got, want));
      }
      std::lock_guard lock(mu_);
      (one ? figures_.reads_one : figures_.reads_all)++;
      auto& longest = one ? figures_.longest_read_one : figures_.longest_read_all;
      longest = std::max(longest, took);
    }
  };
  threads_.emplace_back(reader, std::ref(sessions_[0]->conn), true);
  threads_.emplace_back(reader, std::ref(sessions_[1]->conn), false);
  threads_.emplace_back([this] {
    Conn& conn = sessions_[2]->conn;
    while (!ctx_.Done()) {
      const auto t0 = Clock::now();
      auto r = conn.Query(ctx_, kInsert, Params(opts_.insert_sensor));
      const auto took = Since(t0);
      if (ctx_.Done()) break;
      {
        std::lock_guard lock(mu_);
        ++figures_.inserts;
        figures_.longest_insert = std::max(figures_.longest_insert, took);
      }
      if (!r) Fail("insert", r.error().Message());
      ctx_.SleepFor(opts_.insert_every);
    }
  });
  threads_.emplace_back([this, held_from] {
    Conn& conn = sessions_[3]->conn;
    if (!ctx_.SleepFor(opts_.hold_insert_tx - Since(held_from))) {
      conn.MarkBroken();
      return;
    }
    if (auto r = conn.Exec(ctx_, "COMMIT"); !r) Fail("held insert transaction", r.error().Message());
  });
  return Ok();
}

void UpgradeLoad::Stop() {
  cancel_();
  for (auto& t : threads_) t.join();
  threads_.clear();
  // Connections whose statement was cancelled are not handed back.
  for (auto& s : sessions_) s->conn.MarkBroken();
  sessions_.clear();
}

UpgradeLoadFigures UpgradeLoad::Figures() const {
  std::lock_guard lock(mu_);
  return figures_;
}

}  // namespace bc::db::testing
