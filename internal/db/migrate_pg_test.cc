// The migration runner against a real PostgreSQL: fresh apply and re-run,
// files that fail part-way, files with their own transaction, the error
// texts, and the advisory lock that keeps two runners from migrating at
// once.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/quote.h"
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

  Context ctx_ = Context::Background();
  TestDatabase tdb_;
  std::unique_ptr<DB> db_;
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
  auto holder = DB::New(ctx_, tdb_.url());
  ASSERT_TRUE(holder);
  auto conn = (*holder)->pool().Acquire(ctx_);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Query(ctx_, "SELECT pg_advisory_lock($1)", Params(kMigrationLockKey)));

  FileTree tree({{"001_once.sql", "CREATE TABLE once (x INT);"}});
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

}  // namespace
}  // namespace bc::db
