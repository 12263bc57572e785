// The migration runner against a real PostgreSQL: fresh apply and re-run,
// files that fail part-way, files with their own transaction, the error
// texts, the advisory lock that keeps two runners from migrating at once,
// and statements that give way to locks that other sessions hold.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/quote.h"
#include "base/testing/log_capture.h"
#include "base/uuid.h"
#include "db/db.h"
#include "db/filetree.h"
#include "db/migrate.h"
#include "db/testing/testdb.h"

namespace bc::db {
namespace {

using namespace std::chrono_literals;
using testing::TestDatabase;

struct Sql {
  explicit Sql(Pool& p) : pool(p) {}
  std::string One(const std::string& sql) {
    auto r = pool.Query(Context::Background(), sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().Message();
    return r && r->size() > 0 ? std::string(r->Value(0, 0)) : "<none>";
  }
  Pool& pool;
};

class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BC_REQUIRE_DB(tdb_);
    db_ = tdb_.Open();
    ASSERT_TRUE(db_);
  }

  std::vector<std::string> Recorded() {
    auto r = db_->pool().Query(ctx_, "SELECT filename FROM schema_migrations ORDER BY filename");
    EXPECT_TRUE(r) << r.error().Message();
    std::vector<std::string> out;
    if (!r) return out;
    for (int i = 0; i < r->size(); ++i) out.emplace_back(r->Value(i, 0));
    return out;
  }

  bool TableExists(const std::string& name) {
    auto r = db_->pool().Query(ctx_, "SELECT to_regclass($1) IS NOT NULL", Params(name));
    EXPECT_TRUE(r) << r.error().Message();
    return r && r->Value(0, 0) == "t";
  }

  // A session of another server (a pool of its own), to hold locks while
  // the runner works.
  StatusOr<Conn> OtherServerSession() {
    auto other = DB::New(ctx_, tdb_.url());
    if (!other) return Fail(other.error());
    other_ = std::move(*other);
    return other_->pool().Acquire(ctx_);
  }

  Context ctx_ = Context::Background();
  TestDatabase tdb_;
  std::unique_ptr<DB> db_;
  std::unique_ptr<DB> other_;
};

TEST_F(MigrateTest, FreshApplyThenRerunAppliesNothing) {
  auto st = RunMigrations(ctx_, db_->pool(), EmbeddedMigrations());
  ASSERT_TRUE(st) << st.error().Message();
  auto names = Recorded();
  const auto& files = EmbeddedMigrations().files();
  ASSERT_EQ(names.size(), files.size());
  EXPECT_EQ(names.front(), "001_schema.sql");
  EXPECT_EQ(names.back(), files.back().path);
  auto stamps = db_->pool().Query(ctx_, "SELECT string_agg(applied_at::text, ',' ORDER BY filename) "
                                        "FROM schema_migrations");
  ASSERT_TRUE(stamps);
  std::string before(stamps->Value(0, 0));

  // A second run reads no file that is recorded: a tree whose every file
  // would fail if it ran still succeeds.
  std::vector<FileTree::File> poisoned;
  for (const auto& f : EmbeddedMigrations().files()) {
    poisoned.push_back({f.path, "SELECT 1/0;"});
  }
  st = RunMigrations(ctx_, db_->pool(), FileTree(std::move(poisoned)));
  ASSERT_TRUE(st) << st.error().Message();
  st = RunMigrations(ctx_, db_->pool(), EmbeddedMigrations());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Recorded().size(), files.size());
  stamps = db_->pool().Query(ctx_, "SELECT string_agg(applied_at::text, ',' ORDER BY filename) "
                                   "FROM schema_migrations");
  ASSERT_TRUE(stamps);
  EXPECT_EQ(std::string(stamps->Value(0, 0)), before);
  EXPECT_TRUE(db_->Health(ctx_)) << "the plain time-series layer counts as healthy";
}

// A file that failed part-way runs again from its first statement at the
// next start; in the worst case everything but its last statement had
// already taken effect. So each file must succeed when run twice in a row.
TEST_F(MigrateTest, EveryFileCanRunAgainFromItsTop) {
  auto conn = db_->pool().Acquire(ctx_);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Exec(ctx_, "SET client_min_messages = warning"));
  for (const auto& f : EmbeddedMigrations().files()) {
    for (int run = 1; run <= 2; ++run) {
      auto st = ExecNoTx(ctx_, *conn, f.content);
      ASSERT_TRUE(st) << f.path << " run " << run << ": " << st.error().Message();
    }
  }
  conn->MarkBroken();
  Sql check(db_->pool());
  EXPECT_EQ(check.One("SELECT count(*) FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace "
                      "WHERE n.nspname = 'public' AND p.proname LIKE '%-%'"),
            "51");
  EXPECT_EQ(check.One("SELECT count(*) FROM tenants"), "1");
}

TEST_F(MigrateTest, OnlyTopLevelDotSqlFilesInNameOrder) {
  FileTree tree({
      {"002_second.sql", "INSERT INTO seen VALUES ('002');"},
      {"001_first.sql", "CREATE TABLE seen (name TEXT); INSERT INTO seen VALUES ('001');"},
      {"003_upper.SQL", "INSERT INTO seen VALUES ('003');"},
      {"sub/004_nested.sql", "INSERT INTO seen VALUES ('004');"},
      {"README", "not SQL at all;"},
  });
  auto st = RunMigrations(ctx_, db_->pool(), tree);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Recorded(), (std::vector<std::string>{"001_first.sql", "002_second.sql"}));
  auto r = db_->pool().Query(ctx_, "SELECT string_agg(name, ',') FROM seen");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Value(0, 0), "001,002");
}

TEST_F(MigrateTest, FileFailingPartWayRunsAgainFromTheTopAfterTheFix) {
  FileTree broken({
      {"001_ok.sql", "CREATE TABLE base (x INT);"},
      {"002_part.sql",
       "CREATE TABLE IF NOT EXISTS t1 (x INT);\n"
       "CREATE TABLE IF NOT EXISTS t2 (x INT);\n"
       "SELECT 1/0;\n"
       "CREATE TABLE t3 (x INT);"},
      {"003_later.sql", "CREATE TABLE later (x INT);"},
  });
  auto st = RunMigrations(ctx_, db_->pool(), broken);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "migrate: apply 002_part.sql: statement \"SELECT 1/0\": ERROR: division by zero "
            "(SQLSTATE 22012)");
  EXPECT_EQ(st.error().Code(), "22012");
  EXPECT_TRUE(TableExists("t1"));
  EXPECT_TRUE(TableExists("t2"));
  EXPECT_FALSE(TableExists("t3"));
  EXPECT_FALSE(TableExists("later")) << "a failure stops the run";
  EXPECT_EQ(Recorded(), (std::vector<std::string>{"001_ok.sql"}));

  FileTree fixed({
      {"001_ok.sql", "this would fail if it ran again;"},
      {"002_part.sql",
       "CREATE TABLE IF NOT EXISTS t1 (x INT);\n"
       "CREATE TABLE IF NOT EXISTS t2 (x INT);\n"
       "SELECT 1;\n"
       "CREATE TABLE t3 (x INT);"},
      {"003_later.sql", "CREATE TABLE later (x INT);"},
  });
  st = RunMigrations(ctx_, db_->pool(), fixed);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(TableExists("t3"));
  EXPECT_TRUE(TableExists("later"));
  EXPECT_EQ(Recorded().size(), 3u);
}

TEST_F(MigrateTest, FileTransactionRollsBackWholeAndPoolStaysClean) {
  FileTree tree({
      {"001_tx.sql",
       "BEGIN;\n"
       "CREATE TABLE in_tx (x INT);\n"
       "SELECT 1/0;\n"
       "COMMIT;"},
  });
  auto st = RunMigrations(ctx_, db_->pool(), tree);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("migrate: apply 001_tx.sql: statement \"SELECT 1/0\""))
      << st.error().Message();
  EXPECT_FALSE(TableExists("in_tx"));
  // The connection with the aborted transaction was not handed back: every
  // lease works, and the run's lock is free for the next run.
  for (int i = 0; i < 4; ++i) {
    auto r = db_->pool().Exec(ctx_, "SELECT 1");
    ASSERT_TRUE(r) << r.error().Message();
  }
  FileTree fixed({{"001_tx.sql", "BEGIN;\nCREATE TABLE in_tx (x INT);\nCOMMIT;"}});
  st = RunMigrations(ctx_, db_->pool(), fixed);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(TableExists("in_tx"));
}

TEST_F(MigrateTest, FileThatLeavesItsTransactionOpenIsNotRecorded) {
  FileTree tree({{"001_open.sql", "BEGIN;\nCREATE TABLE left_open (x INT);"}});
  auto st = RunMigrations(ctx_, db_->pool(), tree);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "migrate: apply 001_open.sql: file left its transaction open (BEGIN without COMMIT)");
  EXPECT_FALSE(TableExists("left_open"));
  EXPECT_TRUE(Recorded().empty());
}

TEST_F(MigrateTest, LongFailingStatementIsCutToEightyBytes) {
  // The leading comment counts towards the 80 bytes.
  std::string stmt = "-- a comment line that counts\nSELECT 1/0, '" + std::string(300, 'x') + "'";
  auto st = RunMigrations(ctx_, db_->pool(), FileTree({{"001_long.sql", stmt + ";"}}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "migrate: apply 001_long.sql: statement " +
                                      Quote(stmt.substr(0, 80) + "...") +
                                      ": ERROR: division by zero (SQLSTATE 22012)");
  EXPECT_NE(st.error().Message().find("\\n"), std::string::npos) << "line feeds are escaped";

  // The cut counts bytes and may split a character, which then shows as
  // escaped bytes.
  std::string wide = "SELECT 1/0, '" + std::string(66, 'y') + "\xc3\xa9\xc3\xa9zzz'";
  ASSERT_EQ(wide.substr(79, 2), "\xc3\xa9");  // the 80th byte opens a character
  st = RunMigrations(ctx_, db_->pool(), FileTree({{"001_wide.sql", wide + ";"}}));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("\\xc3...\""), std::string::npos) << st.error().Message();
}

TEST_F(MigrateTest, ErrorTextsOfTheOtherSteps) {
  // A missing record table cannot be created when the schema refuses it.
  ASSERT_TRUE(db_->pool().Exec(ctx_, "CREATE VIEW schema_migrations AS SELECT 1 AS x"));
  auto st = RunMigrations(ctx_, db_->pool(), FileTree({{"001_a.sql", "SELECT 1;"}}));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("migrate: check 001_a.sql: ERROR: "))
      << st.error().Message();

  ASSERT_TRUE(db_->pool().Exec(ctx_, "DROP VIEW schema_migrations"));
  ASSERT_TRUE(db_->pool().Exec(ctx_, "CREATE TABLE schema_migrations (filename TEXT PRIMARY KEY, "
                                     "applied_at TIMESTAMPTZ DEFAULT now(), "
                                     "CHECK (filename <> '002_b.sql'))"));
  st = RunMigrations(ctx_, db_->pool(),
                     FileTree({{"001_a.sql", "SELECT 1;"}, {"002_b.sql", "SELECT 2;"}}));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("migrate: record 002_b.sql: ERROR: "))
      << st.error().Message();

  auto [done, cancel] = WithCancel(ctx_);
  cancel();
  st = RunMigrations(done, db_->pool(), FileTree());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("migrate: acquire conn: ")) << st.error().Message();
  EXPECT_TRUE(st.error().Is(ErrCanceled()));
}

TEST_F(MigrateTest, SecondRunnerWaitsForTheLockThenFindsEverythingDone) {
  // Another "control server" holds the migration lock.
  auto conn = OtherServerSession();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Query(ctx_, "SELECT pg_advisory_lock($1)", Params(kMigrationLockKey)));

  FileTree tree({{"001_once.sql", "CREATE TABLE once (x INT);"}});
  bc::testing::LogCapture logs;
  std::atomic<bool> finished{false};
  Status result = Ok();
  std::thread runner([&] {
    result = RunMigrations(ctx_, db_->pool(), tree);
    finished = true;
  });
  // The runner blocks on the lock: nothing is applied while it is held.
  bool waiting = false;
  for (int i = 0; i < 200 && !waiting && !finished; ++i) {
    auto r = conn->Query(ctx_,
                         "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted "
                         "AND objid = ($1::bigint & 4294967295)::oid",
                         Params(kMigrationLockKey));
    ASSERT_TRUE(r);
    waiting = r->Value(0, 0) != "0";
    if (!waiting) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(waiting);
  EXPECT_FALSE(finished.load());
  EXPECT_FALSE(TableExists("once"));

  // Meanwhile the holder migrates, as a first server would.
  ASSERT_TRUE(conn->Exec(ctx_, "CREATE TABLE once (x INT)"));
  ASSERT_TRUE(conn->Exec(ctx_, "CREATE TABLE schema_migrations (filename TEXT PRIMARY KEY, "
                               "applied_at TIMESTAMPTZ DEFAULT now())"));
  ASSERT_TRUE(conn->Exec(ctx_, "INSERT INTO schema_migrations VALUES ('001_once.sql')"));
  ASSERT_TRUE(conn->Query(ctx_, "SELECT pg_advisory_unlock($1)", Params(kMigrationLockKey)));
  runner.join();
  EXPECT_TRUE(result) << result.error().Message();
  EXPECT_EQ(Recorded().size(), 1u);
  EXPECT_EQ(logs.Count("migrate: waiting for another server's migration run to end"), 1u)
      << "the wait is logged once";

  // A run whose context ends while it waits for the lock gives up.
  ASSERT_TRUE(conn->Query(ctx_, "SELECT pg_advisory_lock($1)", Params(kMigrationLockKey)));
  auto [short_ctx, cancel] = WithTimeout(ctx_, 200ms);
  auto st = RunMigrations(short_ctx, db_->pool(), tree);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("migrate: lock: ")) << st.error().Message();
  EXPECT_TRUE(st.error().Is(ErrDeadlineExceeded()));
}

TEST_F(MigrateTest, TwoRunnersAtOnceBothSucceed) {
  auto other = DB::New(ctx_, tdb_.url());
  ASSERT_TRUE(other);
  Status a = Ok(), b = Ok();
  std::thread t1([&] { a = RunMigrations(ctx_, db_->pool(), EmbeddedMigrations()); });
  std::thread t2([&] { b = RunMigrations(ctx_, (*other)->pool(), EmbeddedMigrations()); });
  t1.join();
  t2.join();
  EXPECT_TRUE(a) << a.error().Message();
  EXPECT_TRUE(b) << b.error().Message();
  EXPECT_EQ(Recorded().size(), EmbeddedMigrations().files().size());
}

// A statement whose lock is held elsewhere gives way and is tried again once
// it is free: alone when it runs on its own, from the file's BEGIN when it
// runs in the file's transaction; nothing before it is done twice. A run
// whose context ends meanwhile stops; the connection goes back to the pool
// without the run's lock timeout.
TEST_F(MigrateTest, StatementsWaitingForALockTryAgainFromWhereTheyStart) {
  ASSERT_TRUE(db_->pool().Exec(ctx_, "CREATE TABLE seen (step TEXT); CREATE TABLE held (x INT)"));
  const MigrateOptions quick{.lock_timeout = std::chrono::milliseconds(50),
                             .retry_wait = std::chrono::milliseconds(20)};
  const struct {
    const char* name;
    std::string file;
  } cases[] = {
      {"on its own",
       "INSERT INTO seen VALUES ('before');\n"
       "ALTER TABLE held ADD COLUMN IF NOT EXISTS y INT;\n"
       "INSERT INTO seen VALUES ('after');"},
      {"in the file's transaction",
       "INSERT INTO seen VALUES ('before');\n"
       "BEGIN;\n"
       "INSERT INTO seen VALUES ('in');\n"
       "ALTER TABLE held ADD COLUMN IF NOT EXISTS z INT;\n"
       "INSERT INTO seen VALUES ('after');\n"
       "COMMIT;"},
  };
  auto holder = OtherServerSession();
  ASSERT_TRUE(holder);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_->pool().Exec(ctx_, "TRUNCATE seen"));
    ASSERT_TRUE(holder->Exec(ctx_, "BEGIN"));
    ASSERT_TRUE(holder->Exec(ctx_, "LOCK TABLE held IN ACCESS SHARE MODE"));
    const std::string name = "00" + std::to_string(++n) + "_file.sql";
    bc::testing::LogCapture logs;
    std::atomic<bool> finished{false};
    Status result = Ok();
    std::thread runner([&] {
      result = RunMigrations(ctx_, db_->pool(), FileTree({{name, c.file}}), quick);
      finished = true;
    });
    EXPECT_TRUE(logs.WaitFor("migrate: " + name +
                             ": waiting for locks that other sessions hold (1 try in "));
    EXPECT_FALSE(finished.load());
    EXPECT_TRUE(holder->Exec(ctx_, "COMMIT"));
    runner.join();
    ASSERT_TRUE(result) << result.error().Message();
    Sql s(db_->pool());
    EXPECT_EQ(s.One("SELECT string_agg(step, ',' ORDER BY step) FROM seen"),
              n == 1 ? "after,before" : "after,before,in");
    EXPECT_EQ(logs.Count("waiting for locks"), 1u) << "logged at the first try only";
  }
  EXPECT_EQ(Recorded(), (std::vector<std::string>{"001_file.sql", "002_file.sql"}));

  // A run that ends while it waits: nothing recorded, the lock timeout gone
  // from the connection it hands back.
  ASSERT_TRUE(holder->Exec(ctx_, "BEGIN"));
  ASSERT_TRUE(holder->Exec(ctx_, "LOCK TABLE held IN ACCESS SHARE MODE"));
  auto [short_ctx, cancel] = WithTimeout(ctx_, std::chrono::milliseconds(500));
  auto st = RunMigrations(short_ctx, db_->pool(),
                          FileTree({{"003_file.sql", "DROP TABLE held;"}}), quick);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with(
      "migrate: apply 003_file.sql: statement \"DROP TABLE held\": "))
      << st.error().Message();
  EXPECT_TRUE(st.error().Is(ErrDeadlineExceeded()));
  ASSERT_TRUE(holder->Exec(ctx_, "ROLLBACK"));
  EXPECT_EQ(Recorded().size(), 2u);
  Sql s(db_->pool());
  EXPECT_EQ(s.One("SHOW lock_timeout"), "0");
}

// The runner's own look-ups and records of schema_migrations wait for a
// lock that another session holds on it like the files' statements do,
// and go on once it is let go.
TEST_F(MigrateTest, LockedMigrationRecordsAreWaitedFor) {
  ASSERT_TRUE(RunMigrations(ctx_, db_->pool(), FileTree()));
  const MigrateOptions quick{.lock_timeout = std::chrono::milliseconds(50),
                             .retry_wait = std::chrono::milliseconds(20)};
  const struct {
    const char* name;
    const char* mode;  // held by another session
  } cases[] = {
      {"look-up", "ACCESS EXCLUSIVE"},  // as a VACUUM FULL or a restore holds it
      {"record", "SHARE"},              // reads go on, inserts wait
  };
  auto holder = OtherServerSession();
  ASSERT_TRUE(holder);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "00" + std::to_string(++n) + "_file.sql";
    ASSERT_TRUE(holder->Exec(ctx_, "BEGIN"));
    ASSERT_TRUE(holder->Exec(ctx_, std::string("LOCK TABLE schema_migrations IN ") + c.mode + " MODE"));
    bc::testing::LogCapture logs;
    Status result = Ok();
    std::thread runner([&] {
      result = RunMigrations(ctx_, db_->pool(), FileTree({{name, "SELECT 1;"}}), quick);
    });
    EXPECT_TRUE(logs.WaitFor("migrate: " + name + ": waiting for locks that other sessions hold"));
    EXPECT_TRUE(holder->Exec(ctx_, "COMMIT"));
    runner.join();
    EXPECT_TRUE(result) << result.error().Message();
    EXPECT_TRUE(logs.WaitFor("migrate: " + name + ": got its locks at try "));
  }
  EXPECT_EQ(Recorded(), (std::vector<std::string>{"001_file.sql", "002_file.sql"}));
}

// Other control servers and agents keep writing and reading while one
// server upgrades the schema. An insert transaction held open holds up the
// migrations that need a lock on `metrics` (055 drops a trigger on it), but
// they wait a short time at a try (a second at most) and give way in
// between, so no insert or read of `metrics` or `metrics_hourly` waits more
// than 2 s behind them; they apply once the transaction ends.
TEST_F(MigrateTest, AnOpenInsertTransactionHoldsNoInsertOrReadBehindTheMigrations) {
  // The database as it was before 055.
  std::vector<FileTree::File> before;
  for (const auto& f : EmbeddedMigrations().files()) {
    if (f.path < "055_") before.push_back(f);
  }
  auto st = RunMigrations(ctx_, db_->pool(), FileTree(std::move(before)));
  ASSERT_TRUE(st) << st.error().Message();
  const size_t remaining = EmbeddedMigrations().files().size() - Recorded().size();
  ASSERT_GT(remaining, 0u);

  const std::string sensor = NewUUID();
  auto holder = db_->pool().Acquire(ctx_);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->Exec(ctx_, "BEGIN"));
  ASSERT_TRUE(holder->Query(ctx_,
                            "INSERT INTO metrics (time, sensor_id, channel, value) "
                            "VALUES (now(), $1, 'value', 1)",
                            Params(sensor)));
  const auto held_from = std::chrono::steady_clock::now();

  // Inserts and reads on connections of their own, each statement timed.
  const struct {
    const char* name;
    const char* sql;
  } loads[] = {
      {"insert into metrics",
       "INSERT INTO metrics (time, sensor_id, channel, value) VALUES (now(), $1, 'value', 2)"},
      {"read of metrics", "SELECT count(*) FROM metrics WHERE sensor_id = $1"},
      {"read of metrics_hourly",
       "SELECT count(*) FROM metrics_hourly WHERE sensor_id = $1 "
       "AND bucket > now() - interval '1 day'"},
  };
  constexpr size_t kLoads = std::size(loads);
  std::atomic<bool> loading{true};
  std::atomic<int> runs[kLoads]{};
  std::chrono::steady_clock::duration longest[kLoads] = {};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kLoads; ++i) {
    threads.emplace_back([&, i] {
      auto own = DB::New(ctx_, tdb_.url());
      ASSERT_TRUE(own);
      auto conn = (*own)->pool().Acquire(ctx_);
      ASSERT_TRUE(conn);
      while (loading.load()) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = conn->Query(ctx_, loads[i].sql, Params(sensor));
        longest[i] = std::max(longest[i], std::chrono::steady_clock::now() - t0);
        EXPECT_TRUE(r) << loads[i].name << ": " << r.error().Message();
        ++runs[i];
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }

  bc::testing::LogCapture logs;
  auto migrator = DB::New(ctx_, tdb_.url());
  ASSERT_TRUE(migrator);
  std::atomic<bool> finished{false};
  Status result = Ok();
  std::thread runner([&] {
    result = RunMigrations(ctx_, (*migrator)->pool(), EmbeddedMigrations());
    finished = true;
  });
  EXPECT_TRUE(logs.WaitFor("migrate: 055_late_rows_without_locks.sql: waiting for locks"))
      << "the migration never waited for the open transaction";
  std::this_thread::sleep_until(held_from + std::chrono::seconds(8));
  EXPECT_FALSE(finished.load()) << "a migration passed the open transaction";
  int runs_while_held[kLoads];
  for (size_t i = 0; i < kLoads; ++i) runs_while_held[i] = runs[i].load();
  ASSERT_TRUE(holder->Exec(ctx_, "COMMIT"));
  runner.join();
  loading = false;
  for (auto& t : threads) t.join();

  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(Recorded().size(), EmbeddedMigrations().files().size());
  for (size_t i = 0; i < kLoads; ++i) {
    SCOPED_TRACE(loads[i].name);
    EXPECT_GT(runs_while_held[i], 10) << "it hardly ran while the transaction was open";
    EXPECT_LT(longest[i], std::chrono::seconds(2))
        << "waited " << std::chrono::duration_cast<std::chrono::milliseconds>(longest[i]).count()
        << " ms";
  }
}

}  // namespace
}  // namespace bc::db
