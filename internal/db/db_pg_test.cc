#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "db/db.h"
#include "db/testing/testdb.h"

namespace bc::db {
namespace {

using namespace std::chrono_literals;
using testing::TestDatabase;

class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BC_REQUIRE_DB(tdb_);
    db_ = tdb_.Open();
    ASSERT_TRUE(db_);
    auto r = db_->pool().Exec(Context::Background(), R"SQL(
      CREATE FUNCTION "thing-g"(p_id int) RETURNS TABLE(result_code int, name text)
      LANGUAGE plpgsql AS $$
      BEGIN
        IF p_id = 1 THEN RETURN QUERY SELECT 0, 'one'::text;
        ELSIF p_id = 7 THEN RETURN QUERY SELECT 7, NULL::text;
        ELSE RETURN QUERY SELECT 1001, NULL::text; END IF;
      END $$)SQL");
    ASSERT_TRUE(r) << r.error().Message();
    r = db_->pool().Exec(Context::Background(), R"SQL(
      CREATE FUNCTION "thing-l"(p_bad boolean) RETURNS TABLE(result_code int, id int, name text)
      LANGUAGE sql AS $$
        SELECT 0, 1, 'a' UNION ALL SELECT 0, NULL, NULL UNION ALL SELECT 0, 2, 'b'
        UNION ALL SELECT 9999, NULL, NULL WHERE p_bad
      $$)SQL");
    ASSERT_TRUE(r) << r.error().Message();
  }
  TestDatabase tdb_;
  std::unique_ptr<DB> db_;
};

struct Thing {
  int id = 0;
  std::string name;
};

StatusOr<std::vector<Thing>> ThingList(DB& db, bool bad) {
  return ReadList<Thing>("ThingList", db.Call(Context::Background(), "thing-l", bad), 1,
                         [](const Row& row, Thing& t) -> Status {
                           int code;
                           std::optional<std::string> name;
                           auto st = Scan(row, code, t.id, name);
                           t.name = name.value_or("");
                           return st;
                         });
}

TEST_F(DBTest, OneRowFormMapsCodes) {
  auto get = [&](int id) -> StatusOr<std::string> {
    int code = 0;
    std::optional<std::string> name;
    auto st = ReadOne("ThingGet", db_->CallOne(Context::Background(), "thing-g", Params(id)),
                      code, name);
    if (!st) return Fail(st.error());
    return name.value_or("");
  };
  EXPECT_EQ(get(1).value_or("?"), "one");
  auto missing = get(2);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "ThingGet: db: record not found");
  EXPECT_TRUE(missing.error().Is(ErrNotFound()));
  auto odd = get(7);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Message(), "ThingGet: db: unexpected result_code 7");
}

TEST_F(DBTest, CallErrorsCarryProcedureName) {
  auto r = db_->Call(Context::Background(), "no-such-proc", 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("db: call \"no-such-proc\": ERROR: "))
      << r.error().Message();
  EXPECT_EQ(r.error().Code(), "42883");
  // The one-row form reports the call failure when the row is read.
  int code;
  auto st = db_->CallOne(Context::Background(), "thing-g", Params("not-a-number")).Scan(code);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Code(), "22P02");
}

TEST_F(DBTest, ListFormSkipsNullIdsAndFailsOnCode) {
  auto ok = ThingList(*db_, false);
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1].name, "b");
  auto bad = ThingList(*db_, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "ThingList: db: not authorized");
}

// Calls in turn on one connection: each gives what CallRowsBinary gives for
// it, the first failure ends the turn, and the connection is back in the
// pool afterwards.
TEST_F(DBTest, CallsInTurnShareOneConnectionAndStopAtAFailure) {
  auto one = DB::New(Context::Background(), tdb_.url() + "&pool_max_conns=1");
  ASSERT_TRUE(one) << one.error().Message();
  DB& db = **one;
  auto ctx = Context::Background();
  auto names = [](const Rows& r) {
    std::string out;
    for (int i = 0; i < r.size(); ++i) out += std::string(r.Value(i, 2)) + ";";
    return out;
  };
  auto alone = db.CallRowsBinary(ctx, "thing-l", Params(true));
  ASSERT_TRUE(alone) << alone.error().Message();

  auto both = db.CallRowsBinaryInTurn(
      ctx, {{"thing-l", Params(true)}, {"thing-g", Params(1)}, {"thing-l", Params(false)}});
  ASSERT_EQ(both.size(), 3u);
  for (const auto& r : both) ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(names(*both[0]), names(*alone));
  EXPECT_TRUE(both[0]->IsBinary(0));
  EXPECT_EQ(both[1]->size(), 1);
  EXPECT_EQ(both[2]->size(), 3);

  auto failed = db.CallRowsBinary(ctx, "thing-g", Params("not-a-number"));
  ASSERT_FALSE(failed);
  auto stopped = db.CallRowsBinaryInTurn(
      ctx, {{"thing-l", Params(false)}, {"thing-g", Params("not-a-number")},
            {"thing-l", Params(false)}});
  ASSERT_EQ(stopped.size(), 2u) << "no call after the failed one";
  EXPECT_TRUE(stopped[0]);
  ASSERT_FALSE(stopped[1]);
  EXPECT_EQ(stopped[1].error().Message(), failed.error().Message());
  EXPECT_EQ(stopped[1].error().Code(), "22P02");

  // The single connection was given back both times.
  auto [short_ctx, cancel] = WithTimeout(ctx, 5s);
  EXPECT_TRUE(db.pool().Acquire(short_ctx));
}

TEST_F(DBTest, TypedScanAndParams) {
  auto r = db_->pool().Query(
      Context::Background(),
      "SELECT $1::text, $2::bigint, $3::float8, $4::boolean, $5::timestamptz, $6::jsonb, "
      "$7::text[], $8::text",
      Params(std::string("h\xc3\xa9"), 42LL, 2.5, true, *ParseRFC3339("2024-05-01T10:00:00.5+02:00"),
             RawJson{R"({"a": 1})"}, std::vector<std::string>{"x", "y,z", "q\"uote"},
             std::optional<std::string>{}));
  ASSERT_TRUE(r) << r.error().Message();
  std::string s;
  int64_t n;
  double d;
  bool b;
  Time t;
  RawJson j;
  std::vector<std::string> list;
  std::optional<std::string> null_text = "x";
  auto st = Scan(Row(*r, 0), s, n, d, b, t, j, list, null_text);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(s, "h\xc3\xa9");
  EXPECT_EQ(n, 42);
  EXPECT_EQ(d, 2.5);
  EXPECT_TRUE(b);
  EXPECT_EQ(FormatRFC3339(t), "2024-05-01T08:00:00.5Z");  // connections run in UTC
  EXPECT_EQ(j.bytes, R"({"a": 1})");
  EXPECT_EQ(list, (std::vector<std::string>{"x", "y,z", "q\"uote"}));
  EXPECT_FALSE(null_text.has_value());
  std::string not_null;
  EXPECT_FALSE(ScanColumn(Row(*r, 0), 7, not_null));
}

TEST_F(DBTest, DeadlineCancelsSlowQueryAndPoolRecovers) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto start = std::chrono::steady_clock::now();
  auto r = db_->pool().Exec(ctx, "SELECT pg_sleep(30)");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  auto again = db_->pool().Exec(Context::Background(), "SELECT 1");
  EXPECT_TRUE(again) << again.error().Message();
}

TEST_F(DBTest, AbortedTransactionConnIsNotReused) {
  {
    auto conn = db_->pool().Acquire(Context::Background());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Exec(Context::Background(), "BEGIN"));
    ASSERT_FALSE(conn->Exec(Context::Background(), "SELECT 1/0"));
  }
  // Every later lease sees a clean session.
  for (int i = 0; i < 3; ++i) {
    auto r = db_->pool().Query(Context::Background(), "SELECT current_setting('TimeZone')");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Value(0, 0), "UTC");
  }
}

TEST_F(DBTest, PoolBoundsConcurrentLeases) {
  auto small = DB::New(Context::Background(), tdb_.url() + "&pool_max_conns=2&application_name=bounded");
  ASSERT_TRUE(small) << small.error().Message();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto r = (*small)->pool().Exec(Context::Background(), "SELECT pg_sleep(0.05)");
      if (!r) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto n = (*small)->pool().Query(
      Context::Background(),
      "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'bounded'");
  ASSERT_TRUE(n);
  EXPECT_LE(std::stoi(std::string(n->Value(0, 0))), 2);
  // A waiter gives up when its context ends.
  auto c1 = (*small)->pool().Acquire(Context::Background());
  auto c2 = (*small)->pool().Acquire(Context::Background());
  ASSERT_TRUE(c1 && c2);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  auto c3 = (*small)->pool().Acquire(ctx);
  ASSERT_FALSE(c3);
  EXPECT_TRUE(c3.error().Is(ErrDeadlineExceeded()));
}

TEST_F(DBTest, ATextParameterWithANulCharacterIsRefusedNotCutShort) {
  auto r = db_->pool().Query(Context::Background(), "SELECT $1::text",
                             Params(std::string("g\0rest", 6)));
  ASSERT_FALSE(r) << "stored as " << r->Value(0, 0);
  EXPECT_EQ(r.error().Code(), "22021");
}

// A TCP relay between the pool and the server that can hold back what the
// server sends, so that a test decides when the client sees an answer.
class HoldingRelay {
 public:
  explicit HoldingRelay(uint16_t upstream) : upstream_(upstream) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 8);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    threads_.emplace_back([this] { AcceptLoop(); });
  }
  ~HoldingRelay() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(listen_, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_);
  }
  uint16_t port() const { return port_; }

  // From now on every connection's server-to-client bytes (and its end)
  // wait until released.
  void HoldAll() {
    std::lock_guard lk(mu_);
    holding_ = true;
  }
  // Lets everything through again.
  void ReleaseAll() {
    std::lock_guard lk(mu_);
    holding_ = false;
    cv_.notify_all();
  }
  void Release(size_t conn) {
    std::lock_guard lk(mu_);
    released_.insert(conn);
    cv_.notify_all();
  }
  // Waits until connection `conn` exists and has something held back.
  bool WaitForHeld(size_t conn) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return held_.count(conn) > 0; });
  }
  // Waits until the server-to-client bytes of `conn` held so far are sent.
  bool WaitForSent(size_t conn) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return sent_.count(conn) > 0; });
  }

 private:
  void AcceptLoop() {
    for (;;) {
      int c = ::accept(listen_, nullptr, nullptr);
      if (c < 0) return;
      int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(upstream_);
      ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
      std::lock_guard lk(mu_);
      if (stop_) {
        ::close(c);
        ::close(s);
        return;
      }
      size_t id = conns_++;
      fds_.push_back(c);
      fds_.push_back(s);
      threads_.emplace_back([this, c, s] { Pump(c, s, std::nullopt); });
      threads_.emplace_back([this, c, s, id] { Pump(s, c, id); });
    }
  }

  void Pump(int from, int to, std::optional<size_t> id) {
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(from, buf, sizeof buf);
      if (id) {
        std::unique_lock lk(mu_);
        if (holding_ && released_.count(*id) == 0) {
          held_.insert(*id);
          cv_.notify_all();
          cv_.wait(lk, [&] { return stop_ || !holding_ || released_.count(*id) > 0; });
        }
        if (stop_) return;
      }
      if (n <= 0) {
        ::shutdown(to, SHUT_WR);
        return;
      }
      for (ssize_t off = 0; off < n;) {
        // A peer that has already hung up must not end the test by SIGPIPE.
        ssize_t w = ::send(to, buf + off, n - off, MSG_NOSIGNAL);
        if (w <= 0) return;
        off += w;
      }
      if (id) {
        std::lock_guard lk(mu_);
        if (released_.count(*id) > 0) sent_.insert(*id);
        cv_.notify_all();
      }
    }
  }

  const uint16_t upstream_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false, holding_ = false;
  size_t conns_ = 0;
  std::set<size_t> released_, held_, sent_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

// A statement that has committed when its caller gives up waiting still
// reports success: its caller (the metric consumer, say) would otherwise do
// the work a second time.
TEST_F(DBTest, AStatementThatCommittedBeforeTheCancelReportsSuccess) {
  std::smatch m;
  const std::string url = tdb_.url();
  ASSERT_TRUE(std::regex_search(url, m, std::regex(R"(@([^:/]+):(\d+)/)")));
  HoldingRelay relay(static_cast<uint16_t>(std::stoi(m[2])));
  const std::string via = std::string(m.prefix()) + "@127.0.0.1:" + std::to_string(relay.port()) +
                          "/" + std::string(m.suffix()) + "&pool_max_conns=1";
  auto relayed = DB::New(Context::Background(), via);
  ASSERT_TRUE(relayed) << relayed.error().Message();
  ASSERT_TRUE(db_->pool().Exec(Context::Background(), "CREATE TABLE once (x int)"));
  auto rows = [&] {
    auto r = db_->pool().Query(Context::Background(), "SELECT count(*) FROM once");
    return r ? std::stoi(std::string(r->Value(0, 0))) : -1;
  };

  relay.HoldAll();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<std::string> failure;
  std::thread caller([&, c = ctx] {
    auto r = (*relayed)->pool().Exec(c, "INSERT INTO once VALUES (1)");
    if (!r) failure = r.error().Message();
  });
  // The insert has committed; its answer is held back on connection 0.
  ASSERT_TRUE(relay.WaitForHeld(0));
  ASSERT_EQ(rows(), 1);
  // The caller gives up: its cancel request (connection 1) reaches an idle
  // server and changes nothing; the answer arrives after it.
  cancel();
  ASSERT_TRUE(relay.WaitForHeld(1));
  relay.Release(0);
  ASSERT_TRUE(relay.WaitForSent(0));
  relay.Release(1);
  caller.join();
  EXPECT_FALSE(failure.has_value()) << *failure;
  EXPECT_EQ(rows(), 1);
  // The pool goes on with a fresh connection.
  relay.ReleaseAll();
  EXPECT_TRUE((*relayed)->pool().Exec(Context::Background(), "SELECT 1"));
}

std::string g_logged;
void Capture(std::string_view line) { g_logged += line; }

TEST_F(DBTest, ExtensionsAndHealthWithoutTimescale) {
  auto ctx = Context::Background();
  auto has = db_->HasTimescale(ctx);
  ASSERT_TRUE(has);
  if (*has) GTEST_SKIP() << "server has TimescaleDB";
  auto health = db_->Health(ctx);
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().Message(), "db: timescaledb extension not installed in this database");

  SetLogSink(&Capture);
  auto st = db_->EnsureExtensions(ctx);
  SetLogSink(nullptr);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_NE(g_logged.find("plain PostgreSQL time-series layer"), std::string::npos);
  auto pgcrypto = db_->pool().Query(ctx, "SELECT 1 FROM pg_extension WHERE extname='pgcrypto'");
  ASSERT_TRUE(pgcrypto);
  EXPECT_EQ(pgcrypto->size(), 1);

  ASSERT_TRUE(db_->pool().Exec(ctx, std::string("CREATE SCHEMA ") + kPlainTimeSeriesSchema));
  EXPECT_TRUE(db_->Health(ctx));

  // A second start finds pgcrypto in place: nothing, not even the server's
  // "already exists" notice, reaches standard error.
  std::fflush(stderr);
  int saved = ::dup(2);
  FILE* err = std::tmpfile();
  ::dup2(::fileno(err), 2);
  st = db_->EnsureExtensions(ctx);
  ASSERT_TRUE(db_->pool().Exec(ctx, "CREATE EXTENSION IF NOT EXISTS pgcrypto"));
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::rewind(err);
  std::string printed;
  for (int c; (c = std::fgetc(err)) != EOF;) printed.push_back(static_cast<char>(c));
  std::fclose(err);
  EXPECT_TRUE(st);
  EXPECT_EQ(printed.find("NOTICE"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("already exists"), std::string::npos) << printed;
}

// Health asks on a connection of its own: it answers while every pooled
// connection is held, and a check cut short by its caller's context leaves
// the next one whole.
TEST_F(DBTest, HealthAnswersWhileEveryPooledConnectionIsHeld) {
  const auto bg = Context::Background();
  ASSERT_TRUE(db_->pool().Exec(bg, std::string("CREATE SCHEMA IF NOT EXISTS ") + kPlainTimeSeriesSchema));
  std::vector<Conn> held;
  for (int i = 0; i < db_->pool().config().max_conns; ++i) {
    auto c = db_->pool().Acquire(bg);
    ASSERT_TRUE(c) << c.error().Message();
    held.push_back(std::move(*c));
  }
  auto health = [&](std::chrono::milliseconds bound) {
    auto [ctx, cancel] = WithTimeout(bg, bound);
    auto st = db_->Health(ctx);
    cancel();
    return st;
  };
  auto first = health(20s);
  EXPECT_TRUE(first) << first.error().Message();

  // Another session holds the catalog the check reads: the check ends with
  // its caller's context.
  auto other = tdb_.Open();
  ASSERT_TRUE(other);
  auto lock = other->pool().Acquire(bg);
  ASSERT_TRUE(lock) << lock.error().Message();
  ASSERT_TRUE(lock->Exec(bg, "BEGIN"));
  auto locked = lock->Exec(bg, "LOCK TABLE pg_extension IN ACCESS EXCLUSIVE MODE");
  ASSERT_TRUE(locked) << locked.error().Message();
  auto cut = health(300ms);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(ErrDeadlineExceeded())) << cut.error().Message();
  ASSERT_TRUE(lock->Exec(bg, "ROLLBACK"));

  auto again = health(20s);
  EXPECT_TRUE(again) << again.error().Message();
}

// Statements run often are prepared once per connection and then only bound
// and run; they answer as the same text run unnamed does, also when the
// server no longer has the statement or its result columns changed.
TEST_F(DBTest, PreparedStatementsAnswerAsUnnamedOnes) {
  auto ctx = Context::Background();
  auto conn = db_->pool().Acquire(ctx);
  ASSERT_TRUE(conn);
  auto prepared_count = [&](std::string_view text) {
    auto r = conn->Query(ctx, "SELECT count(*) FROM pg_prepared_statements WHERE statement = $1",
                         Params(text));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? std::string(r->Value(0, 0)) : std::string();
  };
  const std::string call = CallStatement("thing-g", 1);

  // Three calls, one statement on the server; the same rows, text or binary.
  for (int i = 0; i < 3; ++i) {
    auto r = conn->QueryPrepared(ctx, call, Params(1));
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->size(), 1);
    EXPECT_EQ(r->Value(0, 1), "one");
    EXPECT_FALSE(r->IsBinary(0));
  }
  EXPECT_EQ(prepared_count(call), "1");
  auto bin = conn->QueryBinaryPrepared(ctx, call, Params(1));
  ASSERT_TRUE(bin) << bin.error().Message();
  int code = -1;
  ASSERT_TRUE(ScanBinaryInt(Row(*bin, 0), 0, code));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(prepared_count(call), "1");

  // Errors are those of the unnamed run: a bad value at run time, a bad text
  // at preparation (which keeps nothing).
  auto bad_value = conn->QueryPrepared(ctx, call, Params("x"));
  auto bad_value_unnamed = conn->Query(ctx, call, Params("x"));
  ASSERT_FALSE(bad_value);
  ASSERT_FALSE(bad_value_unnamed);
  EXPECT_EQ(bad_value.error().Message(), bad_value_unnamed.error().Message());
  const std::string wrong = "SELECT * FROM no_such_table WHERE id = $1";
  auto bad_text = conn->QueryPrepared(ctx, wrong, Params(1));
  auto bad_text_unnamed = conn->Query(ctx, wrong, Params(1));
  ASSERT_FALSE(bad_text);
  ASSERT_FALSE(bad_text_unnamed);
  EXPECT_EQ(bad_text.error().Message(), bad_text_unnamed.error().Message());
  EXPECT_EQ(bad_text.error().Code(), "42P01");
  EXPECT_EQ(prepared_count(wrong), "0");

  // The procedure made anew with other result columns: the call answers
  // with the new columns, prepared again.
  ASSERT_TRUE(conn->Exec(ctx, R"SQL(
      DROP FUNCTION "thing-g"(int);
      CREATE FUNCTION "thing-g"(p_id int) RETURNS TABLE(result_code int, name text, extra int)
      LANGUAGE sql AS $$ SELECT 0, 'new'::text, p_id $$)SQL"));
  auto remade = conn->QueryPrepared(ctx, call, Params(5));
  ASSERT_TRUE(remade) << remade.error().Message();
  ASSERT_EQ(remade->columns(), 3);
  EXPECT_EQ(remade->Value(0, 1), "new");
  EXPECT_EQ(remade->Value(0, 2), "5");
  EXPECT_EQ(prepared_count(call), "1");

  // The server lost the statements (as behind a pooler): the call still
  // answers, and the connection runs its statements unnamed from then on.
  ASSERT_TRUE(conn->Exec(ctx, "DEALLOCATE ALL"));
  auto lost = conn->QueryPrepared(ctx, call, Params(6));
  ASSERT_TRUE(lost) << lost.error().Message();
  EXPECT_EQ(lost->Value(0, 2), "6");
  ASSERT_TRUE(conn->QueryPrepared(ctx, call, Params(7)));
  EXPECT_EQ(prepared_count(call), "0");

  // Each connection has statements of its own: another one prepares anew.
  // A statement of the name the text hashes to, which the session has
  // already (as a pooler may give it one prepared by another client), is
  // that text's and is used as it is.
  auto other = db_->pool().Acquire(ctx);
  ASSERT_TRUE(other);
  const std::string name = PreparedStatementName(call);
  EXPECT_EQ(name.size(), 19u);
  EXPECT_NE(name, PreparedStatementName(CallStatement("thing-g", 2)));
  ASSERT_TRUE(other->Exec(ctx, "PREPARE " + name + " AS " + call));
  auto again = other->QueryPrepared(ctx, call, Params(8));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Value(0, 2), "8");
  auto named = other->Query(ctx, "SELECT count(*) FROM pg_prepared_statements WHERE name = $1",
                            Params(name));
  ASSERT_TRUE(named);
  EXPECT_EQ(named->Value(0, 0), "1");
}

// Inside a transaction, a statement whose result columns changed fails as
// the transaction's statement (nothing is run a second time behind the
// caller's back), and the connection is not handed out again mid-way.
TEST_F(DBTest, APreparedStatementThatChangedFailsInsideATransaction) {
  auto ctx = Context::Background();
  auto conn = db_->pool().Acquire(ctx);
  ASSERT_TRUE(conn);
  const std::string call = CallStatement("thing-g", 1);
  ASSERT_TRUE(conn->QueryPrepared(ctx, call, Params(1)));
  ASSERT_TRUE(conn->Exec(ctx, R"SQL(
      DROP FUNCTION "thing-g"(int);
      CREATE FUNCTION "thing-g"(p_id int) RETURNS TABLE(result_code int, extra int)
      LANGUAGE sql AS $$ SELECT 0, p_id $$)SQL"));
  ASSERT_TRUE(conn->Exec(ctx, "BEGIN"));
  auto r = conn->QueryPrepared(ctx, call, Params(2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "0A000");
  ASSERT_TRUE(conn->Exec(ctx, "ROLLBACK"));
  auto after = conn->QueryPrepared(ctx, call, Params(3));
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(after->Value(0, 1), "3");
}

// Array parameters in binary form are the values their text forms give:
// each element type, NULLs, the empty array, and instants whose fraction
// the server rounds to microseconds (at the halves, at the carry into the
// next second, at random) in both zones' years 1 and 9999.
TEST_F(DBTest, BinaryArraysAreTheValuesOfTheirTexts) {
  auto ctx = Context::Background();
  auto same = [&](const std::string& type, const std::string& bin, const std::string& text) {
    auto r = db_->pool().QueryPrepared(
        ctx,
        fmt::format("SELECT $1::{0}[]::text, $2::{0}[]::text, $1::{0}[] IS NOT DISTINCT FROM "
                    "$2::{0}[]",
                    type),
        {bin, text}, {1, 0});
    EXPECT_TRUE(r) << type << ": " << r.error().Message();
    if (!r) return;
    EXPECT_EQ(r->Value(0, 0), r->Value(0, 1)) << type;
    EXPECT_EQ(r->Value(0, 2), "t") << type;
  };

  BinaryArray ids(BinaryArray::kUUID);
  ASSERT_TRUE(ids.UUID("0f8fad5b-d9cb-469f-a165-70867728950e"));
  ASSERT_TRUE(ids.UUID("{7C9E6679-7425-40DE-944B-E07FC1F90AE7}"));
  ids.Null();
  EXPECT_FALSE(ids.UUID("7c9e6679-7425-40de-944b"));
  same("uuid", ids.Take(),
       "{0f8fad5b-d9cb-469f-a165-70867728950e,7c9e6679-7425-40de-944b-e07fc1f90ae7,NULL}");

  BinaryArray texts(BinaryArray::kText);
  for (const char* t : {"ms", "", "a \"quoted\" \\ {brace}, comma", "NULL", "ünï ✓"}) texts.Text(t);
  texts.Null();
  same("text", texts.Take(),
       R"({ms,"","a \"quoted\" \\ {brace}, comma","NULL","ünï ✓",NULL})");

  BinaryArray nums(BinaryArray::kFloat8);
  for (double v : {0.5, -0.0, 1e-300, 123456789.125, -2.5e17}) nums.Float8(v);
  same("float8", nums.Take(), "{0.5,-0,1e-300,123456789.125,-2.5e17}");

  same("uuid", BinaryArray(BinaryArray::kUUID).Take(), "{}");

  std::vector<Time> times = {
      {1'700'000'000, 0, 0},           {1'700'000'000, 500, 0},
      {1'700'000'000, 1'500, 0},       {1'700'000'000, 2'500, 0},
      {1'700'000'000, 999'999'499, 0}, {1'700'000'000, 999'999'500, 0},
      {1'700'000'000, 999'999'999, 0}, {1'700'000'000, 123'456'789, 3'600},
      {1'700'000'000, 7, -34'200},     {Time::kZeroUnix, 1, 0},
      {Time::kZeroUnix + 3'600, 999'999'999, 3'600},
      {253'402'300'799, 999'999'999, 0},
      {253'402'300'799 - 7'200, 999'999'500, 7'140}};
  std::mt19937 rng(17);
  for (int i = 0; i < 2000; ++i) {
    times.push_back({1'600'000'000 + static_cast<int64_t>(rng() % 100'000'000),
                     static_cast<int32_t>(rng() % 1'000'000'000), 0});
  }
  BinaryArray bin(BinaryArray::kTimestamptz);
  std::string text = "{";
  for (const Time& t : times) {
    ASSERT_TRUE(BinaryArray::TimeFits(t)) << FormatRFC3339(t);
    bin.Timestamptz(t);
    if (text.size() > 1) text += ',';
    text += '"' + FormatRFC3339(t) + '"';
  }
  bin.Null();
  same("timestamptz", bin.Take(), text + ",NULL}");

  // Outside the years 1 to 9999 in either zone, the forms may part.
  EXPECT_FALSE(BinaryArray::TimeFits({Time::kZeroUnix - 1, 0, 0}));
  EXPECT_FALSE(BinaryArray::TimeFits({Time::kZeroUnix, 0, -60}));
  EXPECT_FALSE(BinaryArray::TimeFits({253'402'300'800, 0, 0}));
  EXPECT_FALSE(BinaryArray::TimeFits({253'402'300'700, 0, 120}));

  // A binary parameter may hold NUL bytes; a text one may not.
  BinaryArray zero(BinaryArray::kFloat8);
  zero.Float8(0);
  auto r = db_->pool().QueryPrepared(ctx, "SELECT $1::float8[]::text", {zero.Take()}, {1});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Value(0, 0), "{0}");
}

}  // namespace
}  // namespace bc::db
