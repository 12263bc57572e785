#include "sensor/plugins/postgres/postgres.h"

#include <libpq-fe.h>
#include <sys/socket.h>

#include <cstdlib>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/testing/peer.h"
#include "base/uuid.h"
#include "testing/peers.h"

namespace bc::plugins {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using testing::ScriptedPeer;

constexpr char kMs[] = "[0-9]+\\.[0-9]ms";

sensor::Result Check(const std::string& target, const sensor::Params& params,
                   const Context& ctx = Context::Background()) {
  auto r = postgres::New()->Check(ctx, target, params);
  EXPECT_TRUE(r.has_value());
  return r.value_or(sensor::Result{});
}

TEST(Postgres, MissingConnectionString) {
  for (const char* dsn : {"", "   "}) {
    auto r = Check("", {{"dsn", dsn}});
    EXPECT_EQ(r.status, "unknown");
    EXPECT_EQ(r.message, R"(postgres: DSN is required (set target or params["dsn"]))");
    EXPECT_EQ(r.value, 0);
    EXPECT_EQ(r.unit, "");
    EXPECT_TRUE(r.channels.empty());
  }
}

// A fake server that asks for a clear-text password and records what the
// client answers; the password file must stay out of it.
TEST(Postgres, AgentPasswordFileAndServicesStayOut) {
  testing::TempDir dir;
  std::string passfile = dir.Write("pgpass", "*:*:*:*:leaked-secret\n", 0600);
  std::string services = dir.Write("services", "[agentdb]\nhost=127.0.0.1\npassword=leaked-too\n", 0600);
  ::setenv("PGPASSFILE", passfile.c_str(), 1);
  ::setenv("PGSERVICEFILE", services.c_str(), 1);

  std::mutex mu;
  std::string received;
  int served = 0;
  auto be32 = [](const std::string& b) {
    return (uint32_t(uint8_t(b[0])) << 24) | (uint32_t(uint8_t(b[1])) << 16) |
           (uint32_t(uint8_t(b[2])) << 8) | uint32_t(uint8_t(b[3]));
  };
  ScriptedPeer peer([&](int fd) {
    std::string got;
    std::string len = ScriptedPeer::ReadN(fd, 4);
    if (len.size() == 4) {
      ScriptedPeer::ReadN(fd, be32(len) - 4);
      ScriptedPeer::WriteAll(fd, std::string("R\0\0\0\x08\0\0\0\x03", 9));
      // The client either answers with a password message or gives up.
      std::string head = ScriptedPeer::ReadN(fd, 5);
      if (head.size() == 5 && head[0] == 'p') {
        got = ScriptedPeer::ReadN(fd, be32(head.substr(1)) - 4);
        using namespace std::string_literals;
        std::string fields = "SFATAL\0C28P01\0Mpassword authentication failed\0\0"s;
        uint32_t n = 4 + fields.size();
        std::string msg = "E";
        msg += char(n >> 24);
        msg += char(n >> 16);
        msg += char(n >> 8);
        msg += char(n);
        ScriptedPeer::WriteAll(fd, msg + fields);
      }
    }
    std::lock_guard lk(mu);
    received += got;
    ++served;
  });
  auto served_count = [&] {
    std::lock_guard lk(mu);
    return served;
  };
  std::string base = "host=127.0.0.1 port=" + std::to_string(peer.port()) +
                     " user=u dbname=d sslmode=disable gssencmode=disable";

  // A password in the string itself is what the server receives...
  auto given = Check("", {{"dsn", base + " password=hunter2"}, {"timeout_ms", "5000"}});
  ASSERT_TRUE(testing::WaitUntil([&] { return served_count() == 1; }));
  EXPECT_EQ(given.status, "crit");
  EXPECT_THAT(given.message, HasSubstr("password authentication failed"));
  EXPECT_THAT(given.message, Not(HasSubstr("hunter2")));
  {
    std::lock_guard lk(mu);
    EXPECT_THAT(received, HasSubstr("hunter2"));
    received.clear();
  }

  // ...but neither the environment's nor a named password file is read.
  int want = 1;
  for (std::string dsn : {base, base + " passfile=" + passfile}) {
    auto r = Check(dsn, {{"timeout_ms", "5000"}});
    ++want;
    ASSERT_TRUE(testing::WaitUntil([&] { return served_count() == want; }));
    std::lock_guard lk(mu);
    EXPECT_EQ(r.status, "crit");
    EXPECT_THAT(r.message, MatchesRegex(std::string("postgres: connect failed in ") + kMs + ": .*"));
    EXPECT_THAT(r.message, HasSubstr("no password supplied"));
    EXPECT_THAT(received, Not(HasSubstr("leaked")));
    EXPECT_TRUE(r.channels.count("connect_ms"));
  }

  // A service name would read the agent's service files: refused.
  for (const char* dsn : {"service=agentdb", "postgresql:///d?service=agentdb"}) {
    auto r = Check(dsn, {});
    EXPECT_EQ(r.status, "crit");
    EXPECT_THAT(r.message, HasSubstr(": service definitions are not read"));
  }

  // A string that does not parse: no piece of it in the message.
  auto bad = Check("host=x password=hunter2 oops", {});
  EXPECT_EQ(bad.status, "crit");
  EXPECT_THAT(bad.message, Not(HasSubstr("hunter2")));
  EXPECT_THAT(bad.message, Not(HasSubstr("oops")));

  ::unsetenv("PGPASSFILE");
  ::unsetenv("PGSERVICEFILE");
}

class PostgresLive : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = Getenv("BRINDLECOT_TEST_DATABASE_URL");
    if (url_.empty()) BC_PEER_MISSING() << "BRINDLECOT_TEST_DATABASE_URL is not set";
  }
  std::string url_;
};

TEST_F(PostgresLive, PingWithoutQuery) {
  // The dsn parameter wins over the target; blanks around it are trimmed.
  for (auto [target, params] :
       std::vector<std::pair<std::string, sensor::Params>>{{url_, {}},
                                                           {"nonsense", {{"dsn", " " + url_ + " "}}}}) {
    auto r = Check(target, params);
    EXPECT_EQ(r.status, "ok") << r.message;
    EXPECT_THAT(r.message,
                MatchesRegex(std::string("postgres: connected in ") + kMs + ", ping ok in " + kMs));
    EXPECT_EQ(r.unit, "ms");
    EXPECT_EQ(r.value, r.channels["connect_ms"]);
    EXPECT_TRUE(r.channels.count("query_ms"));
    EXPECT_EQ(r.channels.size(), 2u);
  }
}

TEST_F(PostgresLive, QueryAnswers) {
  struct Case {
    const char* query;
    std::optional<double> number;
    const char* shown;
  } cases[] = {
      {"SELECT count(*) FROM generate_series(1, 12345)", 12345, "1\\.234e\\+04"},
      {"SELECT 7", std::nullopt, nullptr},  // integer, not bigint
      {"SELECT 7::float8", 7, "7"},
      {"SELECT '12.5'::text", 12.5, "12\\.5"},
      {"SELECT 'n/a'::text", std::nullopt, nullptr},
      {"SELECT 1::bigint WHERE false", std::nullopt, nullptr},
      {"SELECT NULL::bigint", std::nullopt, nullptr},
      {"SELECT 2.5::numeric", std::nullopt, nullptr},
      {"SELECT 'NaN'::float8", std::nullopt, nullptr},
      {"SELECT x::bigint FROM generate_series(3, 5) AS x ORDER BY x DESC", 5, "5"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Check(url_, {{"query", std::string(" ") + c.query + " "}, {"timeout_ms", " 5000 "}});
    EXPECT_EQ(r.status, "ok") << r.message;
    EXPECT_EQ(r.value, r.channels["query_ms"]);
    EXPECT_TRUE(r.channels.count("connect_ms"));
    if (c.number) {
      EXPECT_EQ(r.channels["result_value"], *c.number);
      EXPECT_THAT(r.message, MatchesRegex(std::string("postgres: query ok in ") + kMs +
                                          " result=" + c.shown));
    } else {
      EXPECT_FALSE(r.channels.count("result_value"));
      EXPECT_THAT(r.message, MatchesRegex(std::string("postgres: query ok in ") + kMs));
    }
  }
}

TEST_F(PostgresLive, QueryFailures) {
  struct Case {
    const char* query;
    std::string message;
  } cases[] = {
      {"SELEC 1", std::string("postgres: query failed in ") + kMs +
                      ": ERROR: syntax error at or near \"SELEC\" \\(SQLSTATE 42601\\)"},
      {"SELECT * FROM no_such_table_here",
       std::string("postgres: query failed in ") + kMs +
           ": ERROR: relation \"no_such_table_here\" does not exist \\(SQLSTATE 42P01\\)"},
      {"SELECT 1/0", "postgres: query row error: ERROR: division by zero \\(SQLSTATE 22012\\)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Check(url_, {{"query", c.query}});
    EXPECT_EQ(r.status, "crit");
    EXPECT_THAT(r.message, MatchesRegex(c.message));
    EXPECT_EQ(r.unit, "ms");
    EXPECT_EQ(r.value, r.channels["query_ms"]);
    EXPECT_TRUE(r.channels.count("connect_ms"));
  }
}

TEST_F(PostgresLive, ConnectFailures) {
  int closed = testing::FreePort();
  struct Case {
    std::string dsn;
    std::string contains;
  } cases[] = {
      {"postgres://brindlecot@127.0.0.1:" + std::to_string(closed) + "/x?sslmode=disable",
       "Connection refused"},
      {url_ + "&dbname=no_such_database_xyz", "database \"no_such_database_xyz\" does not exist"},
  };
  for (auto& c : cases) {
    auto r = Check(c.dsn, {});
    EXPECT_EQ(r.status, "crit");
    EXPECT_THAT(r.message, MatchesRegex(std::string("postgres: connect failed in ") + kMs + ": .*"));
    EXPECT_THAT(r.message, HasSubstr(c.contains));
    EXPECT_THAT(r.message, Not(HasSubstr("\n")));
    EXPECT_EQ(r.value, r.channels["connect_ms"]);
    EXPECT_EQ(r.channels.size(), 1u);
  }
}

// A query that outlives the time-out is given up and cancelled on the
// server, so its backend does not keep running.
TEST_F(PostgresLive, TimeoutCancelsTheQuery) {
  std::string marker = "bc_test_" + NewUUID().substr(0, 8);
  std::string query = "SELECT pg_sleep(30) /* " + marker + " */";
  auto start = std::chrono::steady_clock::now();
  auto r = Check(url_, {{"query", query}, {"timeout_ms", " 300 "}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(r.status, "crit");
  // The statement was accepted; it is its execution that ran out of time.
  EXPECT_EQ(r.message, "postgres: query row error: context deadline exceeded");
  EXPECT_GT(r.value, 100);

  PGconn* conn = PQconnectdb(url_.c_str());
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK);
  std::string sql = "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%" +
                    marker + " */'";
  bool gone = testing::WaitUntil([&] {
    PGresult* res = PQexec(conn, sql.c_str());
    bool zero = PQresultStatus(res) == PGRES_TUPLES_OK && std::string(PQgetvalue(res, 0, 0)) == "0";
    PQclear(res);
    return zero;
  });
  PQfinish(conn);
  EXPECT_TRUE(gone);
}

TEST_F(PostgresLive, CheckContextEndsTheRun) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  auto r = Check(url_, {{"query", "SELECT pg_sleep(30)"}, {"timeout_ms", "60000"}}, ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(r.status, "crit");
  EXPECT_THAT(r.message, HasSubstr("context deadline exceeded"));
}

}  // namespace
}  // namespace bc::plugins
