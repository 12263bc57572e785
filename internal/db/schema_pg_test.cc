// The schema that the 37 migrations build, tested at the SQL level: one
// definition per procedure, every procedure's result codes, the data rules
// that matter (deletes that keep alert history, the status roll-up, the
// group tree and its move lock), the data repair of 028, the seed of 025,
// and the plain-PostgreSQL time-series layer.
#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/timefmt.h"
#include "base/uuid.h"
#include "db/db.h"
#include "db/filetree.h"
#include "db/migrate.h"
#include "db/testing/testdb.h"
#include "db/timeseries.h"

namespace bc::db {
namespace {

using namespace std::chrono_literals;
using testing::TestDatabase;

// The migrations whose names sort before (or not before) `name`.
FileTree Before(const std::string& name) {
  std::vector<FileTree::File> out;
  for (const auto& f : EmbeddedMigrations().files()) {
    if (f.path < name) out.push_back(f);
  }
  return FileTree(std::move(out));
}

// Runs SQL and reads text cells; failures are test failures.
class Sql {
 public:
  explicit Sql(Pool& pool) : pool_(pool) {}

  Rows Q(const std::string& sql, const std::vector<Param>& params = {}) {
    auto r = pool_.Query(Context::Background(), sql, params);
    EXPECT_TRUE(r) << sql << ": " << r.error().Message();
    return r ? std::move(*r) : Rows();
  }
  // The first cell of the first row, "<no row>" or "<null>".
  std::string One(const std::string& sql, const std::vector<Param>& params = {}) {
    Rows r = Q(sql, params);
    if (r.size() == 0) return "<no row>";
    if (r.IsNull(0, 0)) return "<null>";
    return std::string(r.Value(0, 0));
  }
  // The result code of a procedure call "SELECT * FROM "name"(...)".
  int Code(const std::string& proc, const std::vector<Param>& params = {}) {
    Rows r = Q(CallStatement(proc, static_cast<int>(params.size())), params);
    if (r.size() == 0) {
      ADD_FAILURE() << proc << " gave no row";
      return -1;
    }
    return std::stoi(std::string(r.Value(0, 0)));
  }
  // Column `col` of the first row of a procedure call.
  std::string Col(const std::string& proc, const std::vector<Param>& params, int col) {
    Rows r = Q(CallStatement(proc, static_cast<int>(params.size())), params);
    if (r.size() == 0) return "<no row>";
    if (r.IsNull(0, col)) return "<null>";
    return std::string(r.Value(0, col));
  }
  Rows Call(const std::string& proc, const std::vector<Param>& params = {}) {
    return Q(CallStatement(proc, static_cast<int>(params.size())), params);
  }

 private:
  Pool& pool_;
};

// One database migrated once for the whole suite; every test makes its own
// tenants, so tests do not see each other's rows.
class SchemaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tdb_ = new TestDatabase();
    if (!tdb_->ok()) return;
    db_ = tdb_->Open().release();
    if (!db_) return;
    auto st = RunMigrations(Context::Background(), db_->pool(), EmbeddedMigrations());
    if (!st) {
      ADD_FAILURE() << st.error().Message();
      delete db_;
      db_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
    delete tdb_;
    tdb_ = nullptr;
  }
  void SetUp() override {
    BC_REQUIRE_DB(*tdb_);
    ASSERT_TRUE(db_);
  }

  Sql sql() { return Sql(db_->pool()); }

  std::string NewTenant(Sql& s) {
    return s.Col("tenant-c", Params("T", "t-" + NewUUID()), 1);
  }

  static TestDatabase* tdb_;
  static DB* db_;
};
TestDatabase* SchemaTest::tdb_ = nullptr;
DB* SchemaTest::db_ = nullptr;

TEST_F(SchemaTest, EveryProcedureHasOneDefinitionWithFixedSearchPath) {
  const std::set<std::string> want = {
      "tenant-c", "tenant-rone", "tenant-u", "tenant-rall",
      "user-c", "user-rall", "user-rone", "user-auth-v", "user-u",
      "device-c", "device-rone", "device-rall", "device-u", "device-d", "device-group-counts",
      "group-c", "group-rall", "group-rone", "group-u", "group-move", "group-d",
      "group-assign-devices",
      "sensor-c", "sensor-rone", "sensor-rall", "sensor-u", "sensor-d", "sensor-set-dependency",
      "sensor-rall-tenant", "sensor-status-by-id-u", "sensor-status-by-id-ub", "sensor-rnode",
      "sensor-status-u",
      "metric-c", "metrics-rrange", "metrics-latest-rone",
      "alert-c", "alert-rall", "alert-ack", "alert-resolve", "alert-rule-c", "alert-rule-rall",
      "webhook-c", "webhook-rall", "webhook-rone", "webhook-u", "webhook-d", "webhook-ractive",
      "api-key-c", "api-key-v", "audit-c",
  };
  ASSERT_EQ(want.size(), 51u);
  Sql s = sql();
  Rows r = s.Q(
      "SELECT p.proname, count(*), bool_and(p.prosecdef), "
      "       bool_and(coalesce(p.proconfig, '{}') @> ARRAY['search_path=public, pg_temp']) "
      "FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace "
      "WHERE n.nspname = 'public' AND p.proname LIKE '%-%' GROUP BY p.proname");
  std::set<std::string> got;
  for (int i = 0; i < r.size(); ++i) {
    std::string name(r.Value(i, 0));
    got.insert(name);
    EXPECT_EQ(r.Value(i, 1), "1") << name << " has more than one definition";
    EXPECT_EQ(r.Value(i, 2), "t") << name << " is not SECURITY DEFINER";
    EXPECT_EQ(r.Value(i, 3), "t") << name << " has no fixed search_path";
  }
  EXPECT_EQ(got, want);
}

TEST_F(SchemaTest, CallersTemporaryTablesCannotHijackProcedures) {
  Sql s = sql();
  std::string t = NewTenant(s);
  ASSERT_EQ(s.Code("device-c", Params(t, "real", "10.9.9.9")), 0);
  // A temporary table shadows public.devices for the caller's own queries,
  // but not inside the procedures.
  auto conn = db_->pool().Acquire(Context::Background());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Exec(Context::Background(),
                         "CREATE TEMP TABLE devices (LIKE public.devices INCLUDING DEFAULTS)"));
  auto shadow = conn->Query(Context::Background(), "SELECT count(*) FROM devices");
  ASSERT_TRUE(shadow);
  EXPECT_EQ(shadow->Value(0, 0), "0");
  auto r = conn->Query(Context::Background(), CallStatement("device-rall", 1), Params(t));
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 1);
  EXPECT_EQ(r->Value(0, 2), "real");
  conn->MarkBroken();  // drop the session with its temporary table
}

TEST_F(SchemaTest, TenantsAndUsers) {
  Sql s = sql();
  std::string slug = "acme-" + NewUUID();
  std::string t = s.Col("tenant-c", Params("Acme", slug), 1);
  EXPECT_EQ(s.Code("tenant-c", Params("Acme", slug)), 1002);
  EXPECT_EQ(s.Code("tenant-c", Params("", "x-" + NewUUID())), 1003);
  EXPECT_EQ(s.Col("tenant-rone", Params(t), 3), slug);
  EXPECT_EQ(s.Col("tenant-rone", Params(t), 4), "{}");
  EXPECT_EQ(s.Code("tenant-rone", Params(NewUUID())), 1001);
  EXPECT_EQ(s.Code("tenant-u", Params(t, "Acme 2")), 0);
  EXPECT_EQ(s.Col("tenant-rone", Params(t), 2), "Acme 2");
  EXPECT_EQ(s.Code("tenant-u", Params(NewUUID(), "x")), 1001);
  EXPECT_EQ(s.Code("tenant-rall"), 0);

  std::string other = NewTenant(s);
  std::string u = s.Col("user-c", Params(t, "alice", "a@example.com", "pw-1", std::nullopt), 1);
  EXPECT_EQ(s.Code("user-c", Params(t, "alice", "", "pw-2", "admin")), 1002);
  EXPECT_EQ(s.Code("user-c", Params(other, "alice", "", "pw-2", "admin")), 0);
  EXPECT_EQ(s.Code("user-c", Params(t, "bob", "", "", "admin")), 1003);
  EXPECT_EQ(s.Code("user-c", Params(NewUUID(), "bob", "", "pw", "admin")), 9999);
  EXPECT_EQ(s.Code("user-c", Params(t, "carol", "c@example.com", "pw")), 0)
      << "the role may be left out";
  EXPECT_EQ(s.One("SELECT role FROM users WHERE id = $1", Params(u)), "viewer");
  EXPECT_EQ(s.One("SELECT left(password_hash, 7) FROM users WHERE id = $1", Params(u)), "$2a$10$");

  Rows all = s.Call("user-rall", Params(t));
  ASSERT_EQ(all.size(), 2);
  EXPECT_EQ(all.Value(0, 2), "alice");
  EXPECT_EQ(all.Value(0, 4), "viewer");
  EXPECT_EQ(s.Col("user-rone", Params(t, u), 2), "alice");
  EXPECT_EQ(s.Code("user-rone", Params(other, u)), 9999);
  EXPECT_EQ(s.Code("user-rone", Params(t, NewUUID())), 1001);

  EXPECT_EQ(s.Code("user-u", Params(t, u, std::nullopt, "new@example.com", std::nullopt, "admin")), 0);
  EXPECT_EQ(s.Col("user-rone", Params(t, u), 4), "admin");
  EXPECT_EQ(s.Col("user-rone", Params(t, u), 3), "new@example.com");
  EXPECT_EQ(s.Code("user-u", Params(other, u, std::nullopt, "x@example.com")), 1001);

  EXPECT_EQ(s.Col("user-auth-v", Params(t, "alice", "pw-1"), 1), u);
  EXPECT_NE(s.Col("user-rone", Params(t, u), 6), "<null>") << "last_login is set";
  EXPECT_EQ(s.Code("user-auth-v", Params(t, "alice", "wrong")), 9999);
  EXPECT_EQ(s.Code("user-auth-v", Params(t, "nobody", "pw-1")), 9999);
  EXPECT_EQ(s.Code("user-u", Params(t, u, std::nullopt, std::nullopt, false)), 0);
  EXPECT_EQ(s.Code("user-auth-v", Params(t, "alice", "pw-1")), 9999) << "inactive";

  // A password hashed by the program (bcrypt "$2a$", cost 10) verifies too,
  // and only its first 72 bytes count.
  std::string long_pw(80, 'p');
  std::string v = s.Col("user-c", Params(t, "victor", "", long_pw, "viewer"), 1);
  EXPECT_EQ(s.Code("user-auth-v", Params(t, "victor", std::string(72, 'p') + "zzz")), 0);
  (void)v;
}

TEST_F(SchemaTest, DevicesAndGroups) {
  Sql s = sql();
  std::string t = NewTenant(s);
  std::string other = NewTenant(s);
  std::string og = s.Col("group-c", Params(other, "theirs"), 1);

  Rows created = s.Call("device-c", Params(t, "d1", "10.0.0.1", "router"));
  ASSERT_EQ(created.size(), 1);
  EXPECT_EQ(created.Value(0, 0), "0");
  std::string d1(created.Value(0, 1));
  Rows again = s.Call("device-c", Params(t, "d1 again", "10.0.0.1"));
  EXPECT_EQ(again.Value(0, 0), "1002");
  EXPECT_EQ(again.Value(0, 1), d1);
  EXPECT_EQ(s.Code("device-c", Params(t, "", "10.0.0.2")), 1003);
  EXPECT_EQ(s.Code("device-c", Params(t, "x", "10.0.0.1", std::nullopt, og)), 1004)
      << "the group test comes before the address test";
  EXPECT_EQ(s.Code("device-c", Params(NewUUID(), "x", "10.0.0.3")), 9999);
  EXPECT_EQ(s.Code("device-c", Params(other, "d1", "10.0.0.1")), 0) << "same address, other tenant";

  EXPECT_EQ(s.Col("device-rone", Params(t, d1), 4), "router");
  EXPECT_EQ(s.Col("device-rone", Params(t, d1), 5), "unknown");
  EXPECT_EQ(s.Code("device-rone", Params(other, d1)), 9999);
  EXPECT_EQ(s.Code("device-rone", Params(t, NewUUID())), 1001);
  EXPECT_EQ(s.Code("device-u", Params(t, d1, std::nullopt, std::nullopt, std::nullopt, "paused")), 0);
  EXPECT_EQ(s.Col("device-rone", Params(t, d1), 2), "d1");
  EXPECT_EQ(s.Col("device-rone", Params(t, d1), 5), "paused");
  EXPECT_EQ(s.Code("device-u", Params(t, d1, "")), 0) << "update stores an empty name";
  EXPECT_EQ(s.Code("device-u", Params(other, d1, "x")), 9999);
  EXPECT_EQ(s.Code("device-rall", Params(NewUUID())), 9999);

  // Groups: trimmed names, parents of the same tenant only.
  std::string g1 = s.Col("group-c", Params(t, "  top  "), 1);
  EXPECT_EQ(s.Col("group-rone", Params(t, g1), 3), "top");
  EXPECT_EQ(s.Code("group-c", Params(t, "   ")), 1003);
  EXPECT_EQ(s.Col("group-c", Params(t, "\tx "), 0), "0") << "only spaces are trimmed";
  EXPECT_EQ(s.Code("group-c", Params(t, "g", std::nullopt, og)), 1003);
  EXPECT_EQ(s.Code("group-c", Params(NewUUID(), "g")), 9999);
  std::string g2 = s.Col("group-c", Params(t, "mid", "desc", g1, "{}", "Berlin", 52.5, 13.4), 1);
  std::string g3 = s.Col("group-c", Params(t, "leaf", std::nullopt, g2), 1);
  EXPECT_EQ(s.Code("group-rone", Params(other, g1)), 9999);
  EXPECT_EQ(s.Code("group-rone", Params(t, NewUUID())), 1001);
  Rows groups = s.Call("group-rall", Params(t));
  ASSERT_EQ(groups.columns(), 11) << "escalation_policy_id comes last";
  EXPECT_EQ(groups.size(), 4);
  EXPECT_EQ(s.Code("group-rall", Params(NewUUID())), 9999);

  EXPECT_EQ(s.Code("group-u", Params(t, g2, " middle ", std::nullopt, std::nullopt, "Paris", 1.0,
                                     2.0, true)),
            0);
  Rows g2row = s.Call("group-rone", Params(t, g2));
  EXPECT_EQ(g2row.Value(0, 3), "middle");
  EXPECT_EQ(g2row.Value(0, 4), "desc");
  EXPECT_TRUE(g2row.IsNull(0, 5) && g2row.IsNull(0, 6) && g2row.IsNull(0, 7))
      << "clearing the location wins over new values";
  EXPECT_EQ(s.Code("group-u", Params(other, g2, "x")), 9999);

  // Moves: never under itself or a descendant.
  EXPECT_EQ(s.Code("group-move", Params(t, g1, g3)), 1004);
  EXPECT_EQ(s.Code("group-move", Params(t, g1, g1)), 1004);
  EXPECT_EQ(s.Code("group-move", Params(t, g1, og)), 1003);
  EXPECT_EQ(s.Code("group-move", Params(other, g1, std::nullopt)), 9999);
  EXPECT_EQ(s.Code("group-move", Params(t, g3, std::nullopt)), 0);
  EXPECT_EQ(s.Col("group-rone", Params(t, g3), 2), "<null>");
  EXPECT_EQ(s.Code("group-move", Params(t, g3, g2)), 0);

  // Assignment ignores other tenants' devices; an id listed twice counts once.
  std::string od = s.Col("device-c", Params(other, "theirs", "10.1.1.1"), 1);
  std::string d2 = s.Col("device-c", Params(t, "d2", "10.0.0.2"), 1);
  std::vector<std::string> ids = {d1, od, d2, d2};
  Rows assigned = s.Call("group-assign-devices", Params(t, g3, ids));
  EXPECT_EQ(assigned.Value(0, 0), "0");
  EXPECT_EQ(assigned.Value(0, 1), "2");
  EXPECT_EQ(s.Code("group-assign-devices", Params(t, og, ids)), 1003);
  Rows list = s.Call("device-rall", Params(t));
  ASSERT_EQ(list.size(), 2);
  EXPECT_EQ(list.Value(0, 8), g3);

  // Deleting the middle group hands children, devices and channel scopes to
  // its parent.
  ASSERT_EQ(s.Code("group-move", Params(t, g3, g2)), 0);
  std::vector<std::string> scope_mid = {g2};
  std::vector<std::string> scope_both = {g2, g1};
  s.Q("INSERT INTO notification_configs (tenant_id, channel, config, group_ids) "
      "VALUES ($1, 'email', '{}', $2::uuid[]), ($1, 'slack', '{}', $3::uuid[])",
      Params(t, scope_mid, scope_both));
  EXPECT_EQ(s.Code("group-d", Params(t, g2)), 0);
  EXPECT_EQ(s.Col("group-rone", Params(t, g3), 2), g1);
  EXPECT_EQ(s.One("SELECT string_agg(group_ids::text, ' ' ORDER BY channel) "
                  "FROM notification_configs WHERE tenant_id = $1",
                  Params(t)),
            "{" + g1 + "} {" + g1 + "}");
  // Deleting a root: children become roots, devices ungrouped, a channel
  // scoped only to it serves every group.
  EXPECT_EQ(s.Code("group-d", Params(t, g1)), 0);
  EXPECT_EQ(s.Col("group-rone", Params(t, g3), 2), "<null>");
  EXPECT_EQ(s.One("SELECT string_agg(group_ids::text, ' ' ORDER BY channel) "
                  "FROM notification_configs WHERE tenant_id = $1",
                  Params(t)),
            "{} {}");
  EXPECT_EQ(s.Code("group-d", Params(t, g1)), 1001);
  EXPECT_EQ(s.Code("group-d", Params(other, g3)), 9999);
}

TEST_F(SchemaTest, SensorsStatusAndCheckLists) {
  Sql s = sql();
  std::string t = NewTenant(s);
  std::string other = NewTenant(s);
  std::string d = s.Col("device-c", Params(t, "host", "192.0.2.1"), 1);
  std::string od = s.Col("device-c", Params(other, "host", "192.0.2.1"), 1);

  std::string s1 = s.Col("sensor-c", Params(t, d, "ping", "ping", R"({"params":{}})", "30s"), 1);
  std::string s2 = s.Col("sensor-c", Params(t, d, "http", "http", "{}", ""), 1);
  std::string s3 = s.Col("sensor-c", Params(t, d, "zero", "tcp", "{}", "0 seconds"), 1);
  EXPECT_EQ(s.Code("sensor-c", Params(t, od, "x", "ping", "{}", "")), 9999);
  EXPECT_EQ(s.Code("sensor-c", Params(t, NewUUID(), "x", "ping")), 9999);
  EXPECT_FALSE(db_->pool().Query(Context::Background(), CallStatement("sensor-c", 6),
                                 Params(t, d, "x", "ping", "{}", "soon")))
      << "an unreadable interval fails the call";
  EXPECT_EQ(s.One("SELECT \"interval\"::text FROM sensors WHERE id = $1", Params(s1)), "00:00:30");
  EXPECT_EQ(s.One("SELECT \"interval\"::text FROM sensors WHERE id = $1", Params(s2)), "00:01:00");

  EXPECT_EQ(s.Col("sensor-rone", Params(t, s1), 3), "ping");
  EXPECT_EQ(s.Col("sensor-rone", Params(t, s1), 8), d);
  EXPECT_EQ(s.Code("sensor-rone", Params(other, s1)), 9999);
  EXPECT_EQ(s.Code("sensor-rone", Params(t, NewUUID())), 1001);
  Rows list = s.Call("sensor-rall", Params(t, d));
  ASSERT_EQ(list.size(), 3);
  EXPECT_EQ(list.Value(0, 2), "http") << "ordered by name";
  EXPECT_EQ(s.Code("sensor-rall", Params(t, od)), 9999);
  EXPECT_EQ(s.Code("sensor-u", Params(t, s2, std::nullopt, "45 seconds", std::nullopt)), 0);
  EXPECT_EQ(s.One("SELECT \"interval\"::text FROM sensors WHERE id = $1", Params(s2)), "00:00:45");
  EXPECT_EQ(s.Code("sensor-u", Params(other, s2, "{}")), 9999);

  EXPECT_EQ(s.Code("sensor-set-dependency", Params(t, s1, s1)), 1004);
  EXPECT_EQ(s.Code("sensor-set-dependency", Params(t, s1, NewUUID())), 1003);
  EXPECT_EQ(s.Code("sensor-set-dependency", Params(t, s1, s2)), 0);
  EXPECT_EQ(s.Code("sensor-set-dependency", Params(other, s1, s2)), 9999);
  Rows tenant_list = s.Call("sensor-rall-tenant", Params(t));
  ASSERT_EQ(tenant_list.columns(), 9);
  ASSERT_EQ(tenant_list.size(), 3);
  EXPECT_EQ(tenant_list.Value(0, 6), "host");
  EXPECT_EQ(s.Code("sensor-rall-tenant", Params(NewUUID())), 9999);

  // Roll-up of sensor statuses to the device.
  EXPECT_EQ(s.Code("sensor-status-by-id-u", Params(s1, "ok", "fine")), 0);
  EXPECT_EQ(s.One("SELECT status FROM devices WHERE id = $1", Params(d)), "up");
  std::string since = s.One("SELECT status_since::text FROM sensors WHERE id = $1", Params(s1));
  EXPECT_EQ(s.Code("sensor-status-by-id-u", Params(s1, "ok", std::nullopt)), 0);
  EXPECT_EQ(s.One("SELECT status_since::text FROM sensors WHERE id = $1", Params(s1)), since);
  EXPECT_EQ(s.One("SELECT message FROM sensors WHERE id = $1", Params(s1)), "fine");
  EXPECT_EQ(s.Code("sensor-status-by-id-u", Params(s2, "warn")), 0);
  EXPECT_EQ(s.One("SELECT status FROM devices WHERE id = $1", Params(d)), "warning");
  EXPECT_EQ(s.Code("sensor-status-by-id-u", Params(s3, "crit")), 0);
  EXPECT_EQ(s.One("SELECT status FROM devices WHERE id = $1", Params(d)), "down");
  ASSERT_EQ(s.Code("sensor-u", Params(t, s3, std::nullopt, std::nullopt, true)), 0);
  EXPECT_EQ(s.Code("sensor-status-by-id-u", Params(s1, "ok")), 0);
  EXPECT_EQ(s.One("SELECT status FROM devices WHERE id = $1", Params(d)), "warning")
      << "a paused sensor does not count";
  EXPECT_EQ(s.Code("sensor-status-by-id-u", Params(NewUUID(), "ok")), 1001);
  EXPECT_EQ(s.Code("sensor-status-by-id-u", Params(s1, "")), 1003);
  ASSERT_EQ(s.Code("device-u", Params(t, d, std::nullopt, std::nullopt, std::nullopt, "paused")), 0);
  std::string seen = s.One("SELECT last_seen::text FROM devices WHERE id = $1", Params(d));
  EXPECT_EQ(s.Code("sensor-status-by-id-u", Params(s2, "crit")), 0);
  EXPECT_EQ(s.One("SELECT status FROM devices WHERE id = $1", Params(d)), "paused");
  EXPECT_EQ(s.One("SELECT last_seen::text FROM devices WHERE id = $1", Params(d)), seen);

  EXPECT_EQ(s.Code("sensor-status-u", Params(t, s1, "warn", "hm")), 0);
  EXPECT_EQ(s.Code("sensor-status-u", Params(other, s1, "warn")), 9999);
  EXPECT_EQ(s.Code("sensor-status-u", Params(t, s1, "")), 1003);

  // Check lists of sensor nodes: pinned to one node, unpinned for all,
  // paused for none; an interval under 1 second is listed as 60.
  std::string node = NewUUID();
  s.Q("UPDATE sensors SET sensor_node_id = $1 WHERE id = $2", Params(node, s2));
  Rows mine = s.Call("sensor-rnode", Params(t, node));
  Rows theirs = s.Call("sensor-rnode", Params(t, NewUUID()));
  EXPECT_EQ(mine.size(), 2);
  EXPECT_EQ(theirs.size(), 1);
  EXPECT_EQ(theirs.Value(0, 1), s1);
  EXPECT_EQ(theirs.Value(0, 4), "192.0.2.1");
  EXPECT_EQ(theirs.Value(0, 5), "30");
  ASSERT_EQ(s.Code("sensor-u", Params(t, s3, std::nullopt, std::nullopt, false)), 0);
  Rows unpaused = s.Call("sensor-rnode", Params(t, std::nullopt));
  ASSERT_EQ(unpaused.size(), 2);
  EXPECT_EQ(unpaused.Value(1, 5), "60") << "an interval of 0 seconds is listed as 60";
}

TEST_F(SchemaTest, SamplesAndAlerts) {
  Sql s = sql();
  std::string t = NewTenant(s);
  std::string other = NewTenant(s);
  std::string d = s.Col("device-c", Params(t, "host", "192.0.2.7"), 1);
  std::string sn = s.Col("sensor-c", Params(t, d, "ping", "ping", "{}", ""), 1);
  std::string u = s.Col("user-c", Params(t, "op", "", "pw", "operator"), 1);

  EXPECT_EQ(s.Code("metric-c", Params(sn, "value", 1.5, "ms", std::nullopt)), 0);
  EXPECT_EQ(s.Code("metric-c", Params(sn, "loss", 0.0, std::nullopt, "2020-01-01T00:00:00Z")), 0);
  EXPECT_EQ(s.Code("metric-c", Params(sn, "", 1.0, std::nullopt, std::nullopt)), 1003);
  for (const char* bad : {"NaN", "Infinity", "-Infinity"}) {
    EXPECT_EQ(s.Code("metric-c", Params(sn, "value", bad, std::nullopt, std::nullopt)), 1003) << bad;
  }
  EXPECT_EQ(s.Code("metric-c", Params(NewUUID(), "value", 2.0)), 0) << "no sensor check";
  EXPECT_EQ(s.One("SELECT count(*) FROM metrics WHERE sensor_id = $1", Params(sn)), "2");
  EXPECT_EQ(s.One("SELECT (now() - time) < interval '1 minute' FROM metrics "
                  "WHERE sensor_id = $1 AND channel = 'value'",
                  Params(sn)),
            "t")
      << "a NULL time is stamped with the server's time";

  Rows range = s.Call("metrics-rrange", Params(t, sn, "", "2019-01-01T00:00:00Z", "2100-01-01T00:00:00Z"));
  ASSERT_EQ(range.size(), 2);
  EXPECT_EQ(range.Value(0, 2), "loss") << "oldest first, with channel";
  Rows exact = s.Call("metrics-rrange", Params(t, sn, "loss", "2020-01-01T00:00:00Z", "2020-01-01T00:00:00Z"));
  EXPECT_EQ(exact.size(), 1) << "both bounds inclusive";
  EXPECT_EQ(s.Code("metrics-rrange", Params(other, sn, "", "2019-01-01T00:00:00Z", "2100-01-01T00:00:00Z")), 9999);
  EXPECT_EQ(s.Col("metrics-latest-rone", Params(t, sn, "value"), 2), "1.5");
  EXPECT_EQ(s.Code("metrics-latest-rone", Params(t, sn, "nope")), 1001);
  EXPECT_EQ(s.Code("metrics-latest-rone", Params(other, sn, "value")), 9999);

  // Rules of the first engine.
  std::string match = R"({"sensor_id": ")" + sn + R"("})";
  EXPECT_EQ(s.Code("alert-rule-c", Params(t, "r1", "threshold", match)), 0);
  EXPECT_EQ(s.Code("alert-rule-c", Params(t, "", "threshold", match)), 1003);
  EXPECT_EQ(s.Code("alert-rule-c", Params(NewUUID(), "r", "threshold", match)), 9999);
  EXPECT_EQ(s.Call("alert-rule-rall", Params(t, sn)).size(), 1);
  EXPECT_EQ(s.Call("alert-rule-rall", Params(t, NewUUID())).size(), 0);
  EXPECT_EQ(s.Code("alert-rule-rall", Params(NewUUID())), 9999);

  // Alerts: open list without test alerts, acknowledge, resolve.
  std::string a = s.Col("alert-c", Params(t, std::nullopt, sn, d, "critical", "down", 1.0, 0.5), 1);
  std::string test_alert = s.Col("alert-c", Params(t, std::nullopt, std::nullopt, d, "info"), 1);
  s.Q("UPDATE alerts SET is_test = true WHERE id = $1", Params(test_alert));
  EXPECT_EQ(s.Code("alert-c", Params(NewUUID(), std::nullopt, sn, d, "info")), 9999);
  EXPECT_EQ(s.One("SELECT status FROM alerts WHERE id = $1", Params(a)), "active");
  Rows open = s.Call("alert-rall", Params(t));
  ASSERT_EQ(open.size(), 1);
  EXPECT_EQ(open.Value(0, 1), a);
  EXPECT_EQ(s.Code("alert-rall", Params(NewUUID())), 9999);
  EXPECT_EQ(s.Code("alert-ack", Params(t, a, u, "looking")), 0);
  EXPECT_EQ(s.Code("alert-ack", Params(t, a, u, "again")), 0);
  EXPECT_EQ(s.One("SELECT ack_message FROM alerts WHERE id = $1", Params(a)), "again");
  EXPECT_EQ(s.Code("alert-ack", Params(other, a, u)), 9999);
  EXPECT_EQ(s.Call("alert-rall", Params(t)).Value(0, 2), "acknowledged");
  EXPECT_EQ(s.Code("alert-resolve", Params(t, a)), 0);
  EXPECT_EQ(s.Code("alert-resolve", Params(t, a)), 1004);
  EXPECT_EQ(s.Code("alert-ack", Params(t, a, u)), 1004);
  EXPECT_EQ(s.Code("alert-resolve", Params(other, a)), 9999);
  EXPECT_EQ(s.Code("alert-resolve", Params(t, NewUUID())), 1001);
  EXPECT_EQ(s.Call("alert-rall", Params(t)).size(), 0);

  // API keys of the schema (stored as SHA-256) and the audit log.
  EXPECT_EQ(s.Code("api-key-c", Params(t, u, "k", "raw-key-1")), 0);
  EXPECT_EQ(s.One("SELECT key_hash FROM api_keys WHERE user_id = $1", Params(u)),
            s.One("SELECT encode(digest('raw-key-1', 'sha256'), 'hex')"));
  EXPECT_EQ(s.Code("api-key-c", Params(other, u, "k", "raw-key-2")), 9999);
  EXPECT_EQ(s.Code("api-key-c", Params(t, u, "", "raw-key-2")), 1003);
  EXPECT_EQ(s.Col("api-key-v", Params("raw-key-1"), 1), u);
  EXPECT_EQ(s.Code("api-key-v", Params("raw-key-x")), 9999);
  EXPECT_EQ(s.Code("audit-c", Params(t, u, "op", "login", "session")), 0);
  EXPECT_EQ(s.Code("audit-c", Params(t, u, "op", "", "session")), 1003);
}

TEST_F(SchemaTest, Webhooks) {
  Sql s = sql();
  std::string t = NewTenant(s);
  std::string other = NewTenant(s);
  std::string w = s.Col("webhook-c", Params(t, "https://hooks.example/a"), 1);
  EXPECT_EQ(s.Code("webhook-c", Params(t, "")), 1003);
  EXPECT_EQ(s.Code("webhook-c", Params(NewUUID(), "https://x")), 9999);
  std::vector<std::string> none;
  std::string quiet = s.Col("webhook-c", Params(t, "https://hooks.example/b", std::nullopt, none), 1);
  Rows one = s.Call("webhook-rone", Params(t, w));
  EXPECT_EQ(one.Value(0, 3), "");
  EXPECT_EQ(one.Value(0, 4), "{alert.triggered,alert.resolved}");
  EXPECT_EQ(s.Col("webhook-rone", Params(t, quiet), 4), "{}");
  EXPECT_EQ(s.Code("webhook-rone", Params(other, w)), 9999);
  EXPECT_EQ(s.Code("webhook-rone", Params(t, NewUUID())), 1001);
  EXPECT_EQ(s.Call("webhook-rall", Params(t)).size(), 2);
  EXPECT_EQ(s.Code("webhook-rall", Params(NewUUID())), 9999);
  EXPECT_EQ(s.Call("webhook-ractive", Params(t, "alert.triggered")).size(), 1);
  EXPECT_EQ(s.Code("webhook-u", Params(t, w, std::nullopt, "s3cret", std::nullopt, false)), 0);
  EXPECT_EQ(s.Col("webhook-rone", Params(t, w), 3), "s3cret");
  EXPECT_EQ(s.Call("webhook-ractive", Params(t, "alert.triggered")).size(), 0);
  EXPECT_EQ(s.Code("webhook-u", Params(other, w, "https://y")), 9999);
  EXPECT_EQ(s.Code("webhook-d", Params(other, w)), 9999);
  EXPECT_EQ(s.Code("webhook-d", Params(t, w)), 0);
  EXPECT_EQ(s.Code("webhook-d", Params(t, w)), 1001);
}

// Deleting a device or sensor that alerts name keeps the alerts (with the
// reference cleared); a sensor that others depend on can be deleted too.
TEST_F(SchemaTest, DeletesKeepAlertHistory) {
  Sql s = sql();
  std::string t = NewTenant(s);
  std::string d = s.Col("device-c", Params(t, "gone", "198.51.100.1"), 1);
  std::string keep = s.Col("device-c", Params(t, "kept", "198.51.100.2"), 1);
  std::string s1 = s.Col("sensor-c", Params(t, d, "a", "ping", "{}", ""), 1);
  std::string s2 = s.Col("sensor-c", Params(t, keep, "b", "ping", "{}", ""), 1);
  std::string s3 = s.Col("sensor-c", Params(t, keep, "c", "ping", "{}", ""), 1);
  ASSERT_EQ(s.Code("sensor-set-dependency", Params(t, s2, s1)), 0);
  ASSERT_EQ(s.Code("metric-c", Params(s1, "value", 1.0)), 0);
  ASSERT_EQ(s.Code("metric-c", Params(s3, "value", 1.0)), 0);
  // The alerts are raised by threshold rules of their sensors, as the
  // alert engine raises them.
  auto rule = [&](const std::string& sensor) {
    return s.One("INSERT INTO alert_rules_v2 (tenant_id, sensor_id, condition, threshold) "
                 "VALUES ($1, $2, 'gt', 1) RETURNING id",
                 Params(t, sensor));
  };
  std::string r1 = rule(s1);
  std::string r3 = rule(s3);
  std::string a1 = s.Col("alert-c", Params(t, r1, s1, d, "critical", "x"), 1);
  std::string a3 = s.Col("alert-c", Params(t, r3, s3, keep, "warning", "y"), 1);
  std::string mw = s.One("INSERT INTO maintenance_windows (tenant_id, name, device_id, sensor_id, "
                         "starts_at, ends_at, recurring_cron) VALUES ($1, 'mw', $2, $3, now(), "
                         "now() + interval '1 hour', NULL) RETURNING id",
                         Params(t, d, s1));

  EXPECT_EQ(s.Code("device-d", Params(t, d)), 0);
  EXPECT_EQ(s.One("SELECT count(*) FROM sensors WHERE id = $1", Params(s1)), "0");
  EXPECT_EQ(s.One("SELECT count(*) FROM metrics WHERE sensor_id = $1", Params(s1)), "0");
  EXPECT_EQ(s.One("SELECT count(*) FROM maintenance_windows WHERE id = $1", Params(mw)), "0");
  EXPECT_EQ(s.One("SELECT coalesce(rule_id::text, 'null') || ' ' || coalesce(sensor_id::text, "
                  "'null') || ' ' || coalesce(device_id::text, 'null') || ' ' || message "
                  "FROM alerts WHERE id = $1",
                  Params(a1)),
            "null null null x");
  EXPECT_EQ(s.One("SELECT count(*) FROM alert_rules_v2 WHERE id = $1", Params(r1)), "0");
  EXPECT_EQ(s.One("SELECT rule_id::text || ' ' || sensor_id::text || ' ' || device_id::text "
                  "FROM alerts WHERE id = $1",
                  Params(a3)),
            r3 + " " + s3 + " " + keep);
  EXPECT_EQ(s.One("SELECT dependency_sensor_id FROM sensors WHERE id = $1", Params(s2)), "<null>");

  EXPECT_EQ(s.Code("sensor-d", Params(t, s3)), 0);
  EXPECT_EQ(s.One("SELECT count(*) FROM metrics WHERE sensor_id = $1", Params(s3)), "0");
  EXPECT_EQ(s.One("SELECT coalesce(rule_id::text, 'null') || ' ' || coalesce(sensor_id::text, "
                  "'null') || ' ' || device_id::text FROM alerts WHERE id = $1",
                  Params(a3)),
            "null null " + keep);
  EXPECT_EQ(s.Code("sensor-d", Params(t, s3)), 1001);
}

// Deleting a row looks up, per foreign key, the rows that point at it; a
// key column without an index makes each such look-up scan its whole table,
// so deleting many rows took time that grew with every tenant's rows. Only
// these keys stay without one: their referenced rows (tenants, users,
// escalation policies, credentials, alerts) are deleted one at a time, if at
// all.
TEST_F(SchemaTest, ForeignKeysAreLookedUpByIndex) {
  const std::set<std::string> unindexed = {
      "alert_rules.tenant_id",         "alerts.acknowledged_by",
      "api_keys.tenant_id",            "api_keys.user_id",
      "device_groups.escalation_policy_id", "devices.credentials_id",
      "maintenance_windows.created_by", "notification_log.alert_id",
      "tenants.default_escalation_policy_id",
  };
  Sql s = sql();
  Rows r = s.Q(
      "SELECT c.conrelid::regclass::text || '.' || a.attname FROM pg_constraint c "
      "JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = c.conkey[1] "
      "JOIN pg_namespace n ON n.oid = c.connamespace "
      "WHERE c.contype = 'f' AND n.nspname = 'public' AND NOT EXISTS ("
      "  SELECT 1 FROM pg_index i WHERE i.indrelid = c.conrelid"
      "  AND (i.indkey::int2[])[0:cardinality(c.conkey) - 1] @> c.conkey"
      "  AND (i.indkey::int2[])[0:cardinality(c.conkey) - 1] <@ c.conkey)");
  std::set<std::string> got;
  for (int i = 0; i < r.size(); ++i) got.insert(std::string(r.Value(i, 0)));
  EXPECT_EQ(got, unindexed);
}

// Two opposing moves, A under B and B under A: the second waits for the
// first's transaction and is then refused, so no cycle can form.
TEST_F(SchemaTest, OpposingGroupMovesAreSerialised) {
  Sql s = sql();
  std::string t = NewTenant(s);
  std::string a = s.Col("group-c", Params(t, "A"), 1);
  std::string b = s.Col("group-c", Params(t, "B"), 1);

  auto first = db_->pool().Acquire(Context::Background());
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->Exec(Context::Background(), "BEGIN"));
  auto r1 = first->Query(Context::Background(), CallStatement("group-move", 3), Params(t, a, b));
  ASSERT_TRUE(r1) << r1.error().Message();
  EXPECT_EQ(r1->Value(0, 0), "0");

  std::atomic<bool> done{false};
  std::string second_code;
  std::thread second([&] {
    Sql s2(db_->pool());
    second_code = std::to_string(s2.Code("group-move", Params(t, b, a)));
    done = true;
  });
  bool waiting = false;
  for (int i = 0; i < 500 && !waiting && !done; ++i) {
    waiting = s.One("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted "
                    "AND classid = hashtext('group-move')::oid AND objid = hashtext($1)::oid",
                    Params(t)) != "0";
    if (!waiting) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(waiting) << "the second move must wait for the first";
  ASSERT_TRUE(first->Exec(Context::Background(), "COMMIT"));
  second.join();
  EXPECT_EQ(second_code, "1004");
  EXPECT_EQ(s.Col("group-rone", Params(t, a), 2), b);
  EXPECT_EQ(s.Col("group-rone", Params(t, b), 2), "<null>");
}

TEST_F(SchemaTest, ConcurrentCreatesOfOneAddressMakeOneDevice) {
  Sql s = sql();
  std::string t = NewTenant(s);
  std::vector<std::thread> threads;
  std::atomic<int> created{0}, existing{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      Sql own(db_->pool());
      int code = own.Code("device-c", Params(t, "dev" + std::to_string(i), "203.0.113.9"));
      (code == 0 ? created : existing)++;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(existing.load(), 7);
  EXPECT_EQ(s.One("SELECT count(*) FROM devices WHERE tenant_id = $1", Params(t)), "1");
}

TEST_F(SchemaTest, FreshDatabaseHasOnlyTheDefaultTenantSeed) {
  // Other tests add tenants to this database, so read the seed row itself.
  Sql s = sql();
  EXPECT_EQ(s.One("SELECT name FROM tenants WHERE slug = 'default'"), "Default");
  EXPECT_EQ(s.One("SELECT min(created_at) = (SELECT created_at FROM tenants WHERE slug = 'default') "
                  "FROM tenants"),
            "t");
}

// ------------------------------------------------------------ partial runs

class PartialSchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BC_REQUIRE_DB(tdb_);
    db_ = tdb_.Open();
    ASSERT_TRUE(db_);
  }
  void MigrateBefore(const std::string& name) {
    auto st = RunMigrations(Context::Background(), db_->pool(), Before(name));
    ASSERT_TRUE(st) << st.error().Message();
  }
  void MigrateAll() {
    auto st = RunMigrations(Context::Background(), db_->pool(), EmbeddedMigrations());
    ASSERT_TRUE(st) << st.error().Message();
  }
  TestDatabase tdb_;
  std::unique_ptr<DB> db_;
};

TEST_F(PartialSchemaTest, SeedOnEmptyTenantTable) {
  MigrateBefore("025");
  Sql s(db_->pool());
  EXPECT_EQ(s.One("SELECT count(*) FROM tenants"), "0");
  MigrateAll();
  EXPECT_EQ(s.One("SELECT string_agg(name || '/' || slug, ',') FROM tenants"), "Default/default");
}

TEST_F(PartialSchemaTest, NoSeedWhenTenantsExist) {
  MigrateBefore("025");
  Sql s(db_->pool());
  s.Q("INSERT INTO tenants (name, slug) VALUES ('Mine', 'mine')");
  MigrateAll();
  EXPECT_EQ(s.One("SELECT string_agg(slug, ',') FROM tenants"), "mine");
}

TEST_F(PartialSchemaTest, CycleRepairBreaksEachCycleAtItsSmallestId) {
  MigrateBefore("028");
  Sql s(db_->pool());
  std::string t = s.One("INSERT INTO tenants (name, slug) VALUES ('T', 't') RETURNING id");
  auto group = [&](const std::string& id) {
    s.Q("INSERT INTO device_groups (id, tenant_id, name) VALUES ($1::text::uuid, $2, $1::text)",
        Params(id, t));
  };
  // Two groups that are each other's parent.
  std::string a = "00000000-0000-4000-8000-00000000000a";
  std::string b = "00000000-0000-4000-8000-00000000000b";
  // A cycle of three with a tail hanging off it, and a self-loop.
  std::string c = "00000000-0000-4000-8000-00000000000e";
  std::string d = "00000000-0000-4000-8000-00000000000c";
  std::string e = "00000000-0000-4000-8000-00000000000d";
  std::string tail = "00000000-0000-4000-8000-000000000001";
  std::string self = "00000000-0000-4000-8000-0000000000ff";
  std::string root = "00000000-0000-4000-8000-000000000100";
  std::string child = "00000000-0000-4000-8000-000000000101";
  for (const auto& id : {a, b, c, d, e, tail, self, root, child}) group(id);
  auto parent = [&](const std::string& g, const std::string& p) {
    s.Q("UPDATE device_groups SET parent_id = $2 WHERE id = $1", Params(g, p));
  };
  parent(b, a);
  parent(a, b);
  parent(c, d);
  parent(d, e);
  parent(e, c);
  parent(tail, c);
  parent(self, self);
  parent(child, root);
  MigrateAll();
  auto parent_of = [&](const std::string& g) {
    return s.One("SELECT coalesce(parent_id::text, 'root') FROM device_groups WHERE id = $1",
                 Params(g));
  };
  EXPECT_EQ(parent_of(a), "root");
  EXPECT_EQ(parent_of(b), a);
  EXPECT_EQ(parent_of(d), "root") << "the smallest id of the three-cycle";
  EXPECT_EQ(parent_of(c), d);
  EXPECT_EQ(parent_of(e), c);
  EXPECT_EQ(parent_of(tail), c);
  EXPECT_EQ(parent_of(self), "root");
  EXPECT_EQ(parent_of(root), "root");
  EXPECT_EQ(parent_of(child), root);
}

// ------------------------------------------------------------ time series

// The hourly view, and the same aggregate computed straight from the raw
// rows, for the given sensors.
constexpr const char* kHourlyView =
    "SELECT bucket::text, sensor_id::text, channel, avg_value, min_value, max_value, "
    "sample_count FROM metrics_hourly WHERE sensor_id = ANY($1::uuid[]) ORDER BY 1, 2, 3";
constexpr const char* kHourlyDirect =
    "SELECT date_trunc('hour', time)::text, sensor_id::text, channel, avg(value), min(value), "
    "max(value), count(*) FROM metrics WHERE sensor_id = ANY($1::uuid[]) "
    "GROUP BY 1, 2, 3 ORDER BY 1, 2, 3";

void ExpectSameRows(Rows got, Rows want) {
  ASSERT_EQ(got.size(), want.size());
  for (int i = 0; i < got.size(); ++i) {
    for (int c = 0; c < 7; ++c) {
      if (c == 3) {
        double g = std::stod(std::string(got.Value(i, c)));
        double w = std::stod(std::string(want.Value(i, c)));
        EXPECT_NEAR(g, w, 1e-9 * std::max(1.0, std::fabs(w))) << "row " << i;
      } else {
        EXPECT_EQ(got.Value(i, c), want.Value(i, c)) << "row " << i << " column " << c;
      }
    }
  }
}

// The hourly or daily job as the control server runs it at `now`: the
// late-row threshold raised, then the roll-ups. Gives run_job's answer.
std::string RunJob(Sql& s, const std::string& job, const std::string& now) {
  s.One("SELECT brindlecot_ts.raise_threshold($1)", Params(now));
  return s.One("SELECT brindlecot_ts.run_job($1, $2)", Params(job, now));
}

class TimeSeriesTest : public SchemaTest {
 protected:
  void SetUp() override {
    SchemaTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Sql s = sql();
    if (s.One("SELECT count(*) FROM pg_extension WHERE extname = 'timescaledb'") != "0") {
      GTEST_SKIP() << "the database uses TimescaleDB";
    }
  }
};

TEST_F(TimeSeriesTest, TimeBucketIgnoresSessionTimeZone) {
  auto conn = db_->pool().Acquire(Context::Background());
  ASSERT_TRUE(conn);
  for (const char* zone : {"UTC", "Asia/Kolkata", "America/St_Johns"}) {
    ASSERT_TRUE(conn->Exec(Context::Background(), std::string("SET TimeZone = '") + zone + "'"));
    auto r = conn->Query(
        Context::Background(),
        "SELECT brindlecot_ts.time_bucket('1 hour', '2024-03-10 10:45:00+00') = '2024-03-10 10:00:00+00', "
        "       brindlecot_ts.time_bucket('1 day', '2024-03-10 23:30:00+00') = '2024-03-10 00:00:00+00', "
        "       brindlecot_ts.time_bucket('7 days', '2024-01-03 12:00:00+00') = '2024-01-01 00:00:00+00'");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Value(0, 0), "t") << zone;
    EXPECT_EQ(r->Value(0, 1), "t") << zone;
    EXPECT_EQ(r->Value(0, 2), "t") << zone << ": weeks start on Monday, as with TimescaleDB";
  }
  conn->MarkBroken();
}

TEST_F(TimeSeriesTest, HourlyViewEqualsDirectAggregateAcrossTheWatermark) {
  Sql s = sql();
  EXPECT_EQ(s.One("SELECT materialized_only FROM brindlecot_ts.rollups WHERE name = 'metrics_hourly'"),
            "f")
      << "035 turned real-time aggregation on";
  std::vector<std::string> sensors = {NewUUID(), NewUUID()};
  // Ten hours of samples, a few per hour and channel, in the far future so
  // that no other test's rows and no job of the server's clock interfere.
  s.Q("INSERT INTO metrics (time, sensor_id, channel, value, unit) "
      "SELECT timestamptz '2031-05-01 02:00:00+00' + (i * interval '7 minutes'), "
      "       ($1::uuid[])[1 + i % 2], CASE WHEN i % 3 = 0 THEN 'value' ELSE 'loss' END, "
      "       (i * 37 % 101) / 7.0, 'ms' "
      "FROM generate_series(0, 85) AS i",
      Params(sensors));
  // The job runs as if it were 09:30: hours up to 08:00 are rolled up.
  std::string now = "2031-05-01 09:30:00+00";
  EXPECT_EQ(RunJob(s, "hourly", now), "t");
  EXPECT_EQ(s.One("SELECT watermark::text FROM brindlecot_ts.rollups WHERE name = 'metrics_hourly'"),
            "2031-05-01 08:00:00+00");
  EXPECT_NE(s.One("SELECT count(*) FROM brindlecot_ts.metrics_hourly_data WHERE sensor_id = ANY($1::uuid[])",
                  Params(sensors)),
            "0");
  EXPECT_NE(s.One("SELECT count(*) FROM metrics WHERE sensor_id = ANY($1::uuid[]) "
                  "AND time >= '2031-05-01 08:00:00+00'",
                  Params(sensors)),
            "0")
      << "some rows lie above the watermark";
  ExpectSameRows(s.Q(kHourlyView, Params(sensors)), s.Q(kHourlyDirect, Params(sensors)));

  // New rows above the watermark and a late row below it show at once, and
  // after the next run.
  s.Q("INSERT INTO metrics VALUES ('2031-05-01 09:10:00+00', $1, 'value', 1000, 'ms'), "
      "('2031-05-01 07:20:00+00', $1, 'value', -5, 'ms')",
      Params(sensors[0]));
  ExpectSameRows(s.Q(kHourlyView, Params(sensors)), s.Q(kHourlyDirect, Params(sensors)));
  ASSERT_EQ(RunJob(s, "hourly", now), "t");
  ExpectSameRows(s.Q(kHourlyView, Params(sensors)), s.Q(kHourlyDirect, Params(sensors)));

  // Runs missed for five hours leave no gap: the next one starts at the
  // watermark.
  s.Q("INSERT INTO metrics VALUES ('2031-05-01 11:10:00+00', $1, 'value', 3, 'ms')",
      Params(sensors[1]));
  ASSERT_EQ(RunJob(s, "hourly", "2031-05-01 14:30:00+00"), "t");
  EXPECT_EQ(s.One("SELECT watermark::text FROM brindlecot_ts.rollups WHERE name = 'metrics_hourly'"),
            "2031-05-01 13:00:00+00");
  EXPECT_EQ(s.One("SELECT count(*) FROM metrics_hourly WHERE sensor_id = $1 "
                  "AND bucket = '2031-05-01 11:00:00+00' AND channel = 'value'",
                  Params(sensors[1])),
            "1");
  EXPECT_EQ(s.One("SELECT count(*) FROM brindlecot_ts.metrics_hourly_data WHERE sensor_id = $1 "
                  "AND bucket = '2031-05-01 11:00:00+00' AND channel = 'value'",
                  Params(sensors[1])),
            "1")
      << "the hours between the old watermark and the window are rolled up too";
  ExpectSameRows(s.Q(kHourlyView, Params(sensors)), s.Q(kHourlyDirect, Params(sensors)));

  // The daily roll-up: the plain average of the hourly averages, min of
  // minima, max of maxima, sum of counts.
  ASSERT_EQ(RunJob(s, "daily", "2031-05-03 06:00:00+00"), "t");
  EXPECT_EQ(s.One("SELECT watermark::text FROM brindlecot_ts.rollups WHERE name = 'metrics_daily'"),
            "2031-05-02 00:00:00+00");
  Rows daily = s.Q(
      "SELECT bucket::text, sensor_id::text, channel, avg_value, min_value, max_value, "
      "sample_count FROM metrics_daily WHERE sensor_id = ANY($1::uuid[]) ORDER BY 1, 2, 3",
      Params(sensors));
  Rows direct = s.Q(
      "SELECT date_trunc('day', h)::text, sid, ch, avg(a), min(mn), max(mx), sum(n) FROM ("
      "  SELECT date_trunc('hour', time) h, sensor_id::text sid, channel ch, avg(value) a, "
      "         min(value) mn, max(value) mx, count(*) n "
      "  FROM metrics WHERE sensor_id = ANY($1::uuid[]) GROUP BY 1, 2, 3) x "
      "GROUP BY 1, 2, 3 ORDER BY 1, 2, 3",
      Params(sensors));
  ExpectSameRows(std::move(daily), std::move(direct));
  EXPECT_NE(s.One("SELECT count(*) FROM brindlecot_ts.metrics_daily_data WHERE sensor_id = ANY($1::uuid[])",
                  Params(sensors)),
            "0");
}

TEST_F(TimeSeriesTest, RetentionRemovesOnlyWhatIsOld) {
  Sql s = sql();
  std::string sensor = NewUUID();
  // Retention as of a fixed "now" well past everything else in the table.
  std::string now = "2040-06-15 12:00:00+00";
  std::string cut = s.One(
      "SELECT date_bin('7 days', $1::timestamptz - interval '90 days', '1970-01-01 00:00:00+00')::text",
      Params(now));
  s.Q("INSERT INTO metrics (time, sensor_id, channel, value) VALUES "
      "($2::timestamptz - interval '200 days', $1, 'old', 1), "
      "($3::timestamptz - interval '1 second', $1, 'before-chunk', 1), "
      "($3::timestamptz + interval '1 second', $1, 'same-chunk', 1), "
      "($2::timestamptz - interval '89 days', $1, 'young', 1)",
      Params(sensor, now, cut));
  s.Q("INSERT INTO brindlecot_ts.metrics_hourly_data VALUES "
      "($2::timestamptz - interval '400 days', $1, 'h-old', 1, 1, 1, 1), "
      "($2::timestamptz - interval '300 days', $1, 'h-kept', 1, 1, 1, 1)",
      Params(sensor, now));
  s.Q("INSERT INTO brindlecot_ts.metrics_daily_data VALUES "
      "($2::timestamptz - interval '2000 days', $1, 'd-old', 1, 1, 1, 1), "
      "($2::timestamptz - interval '1000 days', $1, 'd-kept', 1, 1, 1, 1)",
      Params(sensor, now));
  EXPECT_NE(s.One("SELECT brindlecot_ts.apply_retention($1)", Params(now)), "0");
  EXPECT_EQ(s.One("SELECT string_agg(channel, ',' ORDER BY time) FROM metrics WHERE sensor_id = $1",
                  Params(sensor)),
            "same-chunk,young")
      << "raw rows go a whole chunk at a time, once the chunk is older than 90 days";
  EXPECT_EQ(s.One("SELECT string_agg(channel, ',') FROM brindlecot_ts.metrics_hourly_data "
                  "WHERE sensor_id = $1",
                  Params(sensor)),
            "h-kept");
  EXPECT_EQ(s.One("SELECT string_agg(channel, ',') FROM brindlecot_ts.metrics_daily_data "
                  "WHERE sensor_id = $1",
                  Params(sensor)),
            "d-kept");
}

TEST_F(TimeSeriesTest, JobSkipsWhileAnotherServerRunsOne) {
  auto holder = db_->pool().Acquire(Context::Background());
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->Exec(Context::Background(), "BEGIN"));
  ASSERT_TRUE(holder->Query(Context::Background(), "SELECT pg_advisory_xact_lock($1)",
                            Params(kTimeSeriesLockKey)));
  auto busy = RunTimeSeriesJob(Context::Background(), *db_, TimeSeriesJob::kHourly);
  ASSERT_TRUE(busy) << busy.error().Message();
  EXPECT_FALSE(*busy);
  ASSERT_TRUE(holder->Exec(Context::Background(), "COMMIT"));
  auto ran = RunTimeSeriesJob(Context::Background(), *db_, TimeSeriesJob::kDaily);
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_TRUE(*ran);
}

// The plain layer on a database of each test's own, for tests that move the
// roll-ups' marks back and forth or need them where a new database has them.
class OwnTimeSeriesTest : public PartialSchemaTest {
 protected:
  void SetUp() override {
    PartialSchemaTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Sql s(db_->pool());
    if (s.One("SELECT count(*) FROM pg_available_extensions WHERE name = 'timescaledb'") != "0") {
      GTEST_SKIP() << "the database would use TimescaleDB";
    }
  }
};

// Other tests leave the marks in 2031, where a job on today's clock has no
// hour to roll up; a database of its own has none yet.
TEST_F(OwnTimeSeriesTest, MaintenanceRunsAtStartAndStops) {
  MigrateAll();
  Sql s(db_->pool());
  ASSERT_EQ(s.One("SELECT count(*) FROM brindlecot_ts.rollups WHERE refreshed_at IS NULL"), "2");
  TimeSeriesMaintenance maintenance(nullptr, *db_);
  maintenance.Start(Context::Background());
  bool both = false;
  for (int i = 0; i < 6000 && !both; ++i) {
    both = s.One("SELECT count(*) FROM brindlecot_ts.rollups WHERE refreshed_at IS NOT NULL") == "2";
    if (!both) std::this_thread::sleep_for(10ms);
  }
  maintenance.Stop();
  EXPECT_TRUE(both);
}

// Rows stored late, below the hourly roll-up's watermark.
class LateRowsTest : public OwnTimeSeriesTest {
 protected:
  void Job(const std::string& now) {
    Sql s(db_->pool());
    EXPECT_EQ(RunJob(s, "hourly", now), "t");
  }
  // A sample every 20 minutes from 02:00 to 09:20 of 2031-05-01.
  void OnTime(const std::vector<std::string>& sensors) {
    Sql(db_->pool())
        .Q("INSERT INTO metrics (time, sensor_id, channel, value) "
           "SELECT timestamptz '2031-05-01 02:00:00+00' + i * interval '20 minutes', s, 'value', i "
           "FROM generate_series(0, 22) AS i, unnest($1::uuid[]) AS s",
           Params(sensors));
  }
  // The view equals the raw rows' aggregate; after a job has taken in the
  // copies of late rows (`rolled_up`), so do the rolled-up rows below the
  // watermark.
  void ExpectExact(const std::vector<std::string>& sensors, const std::string& stage,
                   bool rolled_up = false) {
    SCOPED_TRACE(stage);
    Sql s(db_->pool());
    ExpectSameRows(s.Q(kHourlyView, Params(sensors)), s.Q(kHourlyDirect, Params(sensors)));
    if (!rolled_up) return;
    EXPECT_EQ(s.One("SELECT count(*) FROM brindlecot_ts.metrics_late "
                    "WHERE sensor_id = ANY($1::uuid[])",
                    Params(sensors)),
              "0");
    ExpectSameRows(
        s.Q("SELECT bucket::text, sensor_id::text, channel, avg_value, min_value, max_value, "
            "sample_count FROM brindlecot_ts.metrics_hourly_data "
            "WHERE sensor_id = ANY($1::uuid[]) AND bucket < brindlecot_ts.watermark('metrics_hourly') "
            "ORDER BY 1, 2, 3",
            Params(sensors)),
        s.Q("SELECT date_trunc('hour', time)::text, sensor_id::text, channel, avg(value), "
            "min(value), max(value), count(*) FROM metrics WHERE sensor_id = ANY($1::uuid[]) "
            "AND time < brindlecot_ts.watermark('metrics_hourly') GROUP BY 1, 2, 3 ORDER BY 1, 2, 3",
            Params(sensors)));
  }
};

TEST_F(LateRowsTest, EveryInsertPathMergesIntoTheRollUp) {
  MigrateAll();
  Sql s(db_->pool());
  using Insert = std::function<void(const std::string& sensor, const std::string& at, double v)>;
  const struct {
    const char* name;
    Insert insert;
  } paths[] = {
      {"INSERT",
       [&](const std::string& sensor, const std::string& at, double v) {
         s.Q("INSERT INTO metrics (time, sensor_id, channel, value) VALUES ($2, $1, 'value', $3)",
             Params(sensor, at, v));
       }},
      {"INSERT inside WITH, as the ingest statement",
       [&](const std::string& sensor, const std::string& at, double v) {
         s.Q("WITH ins AS (INSERT INTO metrics (time, sensor_id, channel, value, unit) "
             "SELECT u.t, u.id, 'value', u.v, NULL FROM unnest(ARRAY[$1::uuid], "
             "ARRAY[$2::timestamptz], ARRAY[$3::float8]) AS u(id, t, v)) SELECT 1",
             Params(sensor, at, v));
       }},
      {"metric-c",
       [&](const std::string& sensor, const std::string& at, double v) {
         EXPECT_EQ(s.Code("metric-c", Params(sensor, "value", v, std::nullopt, at)), 0);
       }},
      {"metric_batch_store",
       [&](const std::string& sensor, const std::string& at, double v) {
         s.Q("SELECT count(*) FROM metric_batch_store(false, NULL, ARRAY[$1::uuid], "
             "ARRAY[$1::uuid], ARRAY['value'], ARRAY[$3::float8], ARRAY[NULL::text], "
             "ARRAY[$2::timestamptz], '{}', '{}', '{}', '{}')",
             Params(sensor, at, v));
       }},
  };
  std::vector<std::string> sensors;
  for (size_t i = 0; i < std::size(paths); ++i) sensors.push_back(NewUUID());
  OnTime(sensors);
  Job("2031-05-01 09:30:00+00");  // rolls up to 08:00

  for (size_t i = 0; i < std::size(paths); ++i) {
    SCOPED_TRACE(paths[i].name);
    paths[i].insert(sensors[i], "2031-05-01 03:10:00+00", -7);    // older than the window
    paths[i].insert(sensors[i], "2031-05-01 03:50:00+00", 500);
    paths[i].insert(sensors[i], "2031-05-01 07:20:00+00", 0.25);  // inside it
    paths[i].insert(sensors[i], "2031-05-01 09:25:00+00", 3);     // above the watermark
  }
  ExpectExact(sensors, "before the next run");
  Job("2031-05-01 09:30:00+00");
  ExpectExact(sensors, "after the next run", true);
  Job("2031-05-01 12:30:00+00");
  ExpectExact(sensors, "after a later run", true);
}

TEST_F(LateRowsTest, HoursThatRetentionEmptiedKeepTheirRollUp) {
  MigrateAll();
  Sql s(db_->pool());
  const std::string sensor = NewUUID();
  const std::string hour = "2031-01-06 05:00:00+00";
  s.Q("INSERT INTO metrics (time, sensor_id, channel, value) "
      "SELECT $2::timestamptz + i * interval '1 minute', $1, 'value', 1 FROM generate_series(0, 59) i",
      Params(sensor, hour));
  // Rolled up, then its raw rows go with the chunk, 90 days on.
  ASSERT_EQ(RunJob(s, "daily", "2031-05-01 12:00:00+00"), "t");
  ASSERT_EQ(s.One("SELECT count(*) FROM metrics WHERE sensor_id = $1", Params(sensor)), "0");
  auto rolled_up = [&] {
    return s.One("SELECT sample_count FROM metrics_hourly WHERE sensor_id = $1 AND bucket = $2",
                 Params(sensor, hour));
  };
  ASSERT_EQ(rolled_up(), "60");

  // A late row for that hour adds to what the roll-up kept, and stays
  // counted after the next runs, retention included.
  s.Q("INSERT INTO metrics (time, sensor_id, channel, value) "
      "VALUES ($2::timestamptz + interval '10 minutes', $1, 'value', 1)",
      Params(sensor, hour));
  EXPECT_EQ(rolled_up(), "61");
  Job("2031-05-01 13:00:00+00");
  EXPECT_EQ(rolled_up(), "61");
  ASSERT_EQ(RunJob(s, "daily", "2031-05-02 12:00:00+00"), "t");
  EXPECT_EQ(s.One("SELECT count(*) FROM metrics WHERE sensor_id = $1", Params(sensor)), "0");
  EXPECT_EQ(rolled_up(), "61");
}

// What a job holds (the advisory lock, the roll-up's rows, the copies it
// folds, the raw rows retention deletes) for as long as its transaction
// lasts is nothing that an insert needs, late or not.
TEST_F(LateRowsTest, NoInsertWaitsForAJob) {
  MigrateAll();
  Sql s(db_->pool());
  const std::string sensor = NewUUID();
  OnTime({sensor});
  Job("2031-05-01 09:30:00+00");  // rolls up to 08:00
  // Work for the next run: a late copy to fold and an hour to roll up.
  s.Q("INSERT INTO metrics (time, sensor_id, channel, value) "
      "VALUES ('2031-05-01 04:10:00+00', $1, 'value', 5)",
      Params(sensor));
  s.One("SELECT brindlecot_ts.raise_threshold('2031-05-01 10:30:00+00')");

  auto job = db_->pool().Acquire(Context::Background());
  ASSERT_TRUE(job);
  ASSERT_TRUE(job->Exec(Context::Background(), "BEGIN"));
  auto ran = job->Query(Context::Background(),
                        "SELECT brindlecot_ts.run_job('daily', '2031-05-01 10:30:00+00')");
  ASSERT_TRUE(ran) << ran.error().Message();
  ASSERT_EQ(ran->Value(0, 0), "t");

  // With the job's transaction open: a row below the watermark, one between
  // it and the threshold, one on time, each on every path of the ingest.
  // A wait would end at the deadline and fail the insert.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  for (const char* at : {"2031-05-01 05:20:00+00", "2031-05-01 08:40:00+00",
                         "2031-05-01 09:50:00+00"}) {
    SCOPED_TRACE(at);
    auto r = db_->pool().Query(ctx,
                               "INSERT INTO metrics (time, sensor_id, channel, value) "
                               "VALUES ($1, $2, 'value', 7)",
                               Params(at, sensor));
    EXPECT_TRUE(r) << r.error().Message();
    auto b = db_->pool().Query(ctx,
                               "SELECT count(*) FROM metric_batch_store(false, NULL, "
                               "ARRAY[$1::uuid], ARRAY[$1::uuid], ARRAY['value'], "
                               "ARRAY[8::float8], ARRAY[NULL::text], ARRAY[$2::timestamptz], "
                               "'{}', '{}', '{}', '{}')",
                               Params(sensor, at));
    EXPECT_TRUE(b) << b.error().Message();
  }
  ExpectExact({sensor}, "while the job's transaction is open");
  ASSERT_TRUE(job->Exec(Context::Background(), "COMMIT"));
  ExpectExact({sensor}, "after it");
  Job("2031-05-01 11:30:00+00");
  ExpectExact({sensor}, "after the next run", true);
}

// Raising the threshold rewrites the trigger, which waits for whatever holds
// `metrics` (a VACUUM, an insert transaction) and queues the inserts that
// come after it. It waits a short lock timeout at a time and gives way in
// between, so those inserts go on while the lock is held.
TEST_F(LateRowsTest, ThresholdRaiseGivesWayToLocks) {
  MigrateAll();
  Sql s(db_->pool());
  const std::string sensor = NewUUID();
  const std::string before = s.One("SELECT threshold::text FROM brindlecot_ts.rollups "
                                   "WHERE name = 'metrics_hourly'");
  const struct {
    const char* name;
    const char* hold;  // run in an open transaction
  } holders[] = {
      {"a VACUUM's lock", "LOCK TABLE metrics IN SHARE UPDATE EXCLUSIVE MODE"},
      {"an insert under way",
       "INSERT INTO metrics (time, sensor_id, channel, value) VALUES (now(), "
       "'00000000-0000-4000-8000-000000000001', 'value', 1)"},
  };
  for (const auto& h : holders) {
    SCOPED_TRACE(h.name);
    auto holder = db_->pool().Acquire(Context::Background());
    ASSERT_TRUE(holder);
    ASSERT_TRUE(holder->Exec(Context::Background(), "BEGIN"));
    ASSERT_TRUE(holder->Exec(Context::Background(), h.hold));

    auto [job_ctx, stop_job] = WithCancel(Context::Background());
    StatusOr<bool> ran = false;
    std::thread job([&, job_ctx = job_ctx] {
      ran = RunTimeSeriesJob(job_ctx, *db_, TimeSeriesJob::kHourly,
                             {.lock_timeout = 50ms, .retry_wait = 20ms, .patience = 1h});
    });
    bool waiting = false;
    for (int i = 0; i < 6000 && !waiting; ++i) {
      waiting = s.One("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                      "AND wait_event_type = 'Lock' AND query LIKE '%raise_threshold%'") == "1";
      if (!waiting) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(waiting) << "the raise never waited for the lock";
    // An insert while the raise keeps trying, and the lock is still held.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    auto r = db_->pool().Query(ctx,
                               "INSERT INTO metrics (time, sensor_id, channel, value) "
                               "VALUES (now(), $1, 'value', 2)",
                               Params(sensor));
    EXPECT_TRUE(r) << r.error().Message();
    stop_job();
    job.join();
    EXPECT_FALSE(ran) << "the job ends when cancelled";
    EXPECT_EQ(s.One("SELECT threshold::text FROM brindlecot_ts.rollups "
                    "WHERE name = 'metrics_hourly'"),
              before);
    ASSERT_TRUE(holder->Exec(Context::Background(), "COMMIT"));
    // Stopped inside a statement, the job closed its session, whose lock
    // ends once the server has seen it go.
    bool free = false;
    for (int i = 0; i < 6000 && !free; ++i) {
      free = s.One("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted "
                   "AND database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
                   "AND (classid::bigint << 32 | objid::bigint) = $1",
                   Params(static_cast<long long>(kTimeSeriesLockKey))) == "0";
      if (!free) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(free) << "the stopped job's lock never ended";
  }
  auto ran = RunTimeSeriesJob(Context::Background(), *db_, TimeSeriesJob::kHourly);
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_TRUE(*ran);
  EXPECT_EQ(s.One("SELECT threshold = brindlecot_ts.time_bucket('1 hour', now() - interval '1 hour') "
                  "FROM brindlecot_ts.rollups WHERE name = 'metrics_hourly'"),
            "t")
      << "raised once the lock is free";
}

// Writers storing rows on time and late, in batches, while two control
// servers' jobs (RunTimeSeriesJob, each step a transaction of its own)
// compete to raise the threshold, roll hours up and fold copies, on a clock
// that moves an hour per run. Under any one snapshot the view equals the raw
// rows' aggregate; at the end the rolled-up rows do too.
TEST_F(LateRowsTest, ConcurrentInsertsAndJobsCountEveryRowOnce) {
  MigrateAll();
  const std::vector<std::string> sensors = {NewUUID(), NewUUID(), NewUUID()};
  const Time start = *ParseRFC3339("2031-05-01T00:00:00Z");
  auto at_hour = [&](int h) { return Time{start.unix_sec + h * 3600, 0, 0}; };
  constexpr int kHours = 24;
  std::atomic<int> hour{2};  // the jobs' clock: start + hour
  std::atomic<bool> writing{true};

  // Per (bucket, sensor, channel): count, minimum, maximum and sum, from the
  // view and from the raw rows. The values are whole numbers (or NaN), so a
  // sum is exact in any order and the roll-up's average times its count
  // lies far closer than 0.5 to it: rounded, the two are equal. NaN values
  // give "NaN" on both sides.
  constexpr const char* kFromView =
      "SELECT bucket::text, sensor_id::text, channel, sample_count, min_value::text, "
      "max_value::text, round(avg_value * sample_count)::text FROM metrics_hourly "
      "WHERE sensor_id = ANY($1::uuid[]) ORDER BY 1, 2, 3";
  constexpr const char* kFromRaw =
      "SELECT date_trunc('hour', time)::text, sensor_id::text, channel, count(*), "
      "min(value)::text, max(value)::text, sum(value)::text FROM metrics "
      "WHERE sensor_id = ANY($1::uuid[]) GROUP BY 1, 2, 3 ORDER BY 1, 2, 3";
  auto rows_text = [](const Rows& r) {
    std::vector<std::string> out;
    for (int i = 0; i < r.size(); ++i) {
      std::string line;
      for (int c = 0; c < 7; ++c) line += std::string(r.Value(i, c)) + "|";
      out.push_back(std::move(line));
    }
    return out;
  };
  std::atomic<int> snapshots{0};
  auto compare_in_one_snapshot = [&](Conn& c) {
    const auto bg = Context::Background();
    EXPECT_TRUE(c.Exec(bg, "BEGIN ISOLATION LEVEL REPEATABLE READ"));
    auto view = c.Query(bg, kFromView, Params(sensors));
    auto raw = c.Query(bg, kFromRaw, Params(sensors));
    EXPECT_TRUE(c.Exec(bg, "COMMIT"));
    ASSERT_TRUE(view && raw);
    EXPECT_EQ(rows_text(*view), rows_text(*raw));
    ++snapshots;
  };

  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 rng(1234 + w);
      auto c = db_->pool().Acquire(Context::Background());
      ASSERT_TRUE(c);
      for (int stmt = 0; stmt < 250; ++stmt) {
        // Times from 3 hours behind the clock to 1 ahead: late, between the
        // watermark and the threshold, and on time.
        const int now_h = hour.load();
        std::vector<std::string> ids, channels, times, values;
        const int n = 1 + static_cast<int>(rng() % 12);
        for (int i = 0; i < n; ++i) {
          ids.push_back(sensors[rng() % sensors.size()]);
          channels.push_back(rng() % 3 == 0 ? "loss" : "value");
          const int secs = (now_h - 3) * 3600 + static_cast<int>(rng() % (4 * 3600));
          times.push_back(std::to_string(std::max(0, secs)));
          values.push_back(rng() % 50 == 0 ? "NaN" : std::to_string(rng() % 1000));
        }
        auto r = c->Query(Context::Background(),
                          "INSERT INTO metrics (time, sensor_id, channel, value) "
                          "SELECT $1::timestamptz + make_interval(secs => u.s), u.id, u.ch, u.v "
                          "FROM unnest($2::uuid[], $3::text[], $4::float8[], $5::float8[]) "
                          "AS u(id, ch, s, v)",
                          Params(start, ids, channels, times, values));
        EXPECT_TRUE(r) << r.error().Message();
      }
    });
  }
  // Two servers' jobs, each moving the clock on an hour per run; one runs
  // while the other skips, or they take turns. Every sixth hour is a daily
  // run.
  std::atomic<int> ran{0};
  for (int server = 0; server < 2; ++server) {
    threads.emplace_back([&, server] {
      for (int h = 3; h <= kHours && writing.load(); ++h) {
        int seen = hour.load();
        while (seen < h && !hour.compare_exchange_weak(seen, h)) {
        }
        TimeSeriesJobOptions opts{.lock_timeout = 20ms, .retry_wait = 1ms, .patience = 1h};
        opts.now = at_hour(h);
        const auto job = h % 6 == 0 ? TimeSeriesJob::kDaily : TimeSeriesJob::kHourly;
        auto r = RunTimeSeriesJob(Context::Background(), *db_, job, opts);
        EXPECT_TRUE(r) << "server " << server << ", hour " << h << ": " << r.error().Message();
        if (r && *r) ++ran;
        std::this_thread::sleep_for(std::chrono::milliseconds(3 + 4 * server));
      }
    });
  }
  // A reader that compares under one snapshot now and then.
  threads.emplace_back([&] {
    auto c = db_->pool().Acquire(Context::Background());
    ASSERT_TRUE(c);
    while (writing.load()) compare_in_one_snapshot(*c);
  });
  for (size_t i = 0; i < 4; ++i) threads[i].join();
  writing = false;
  for (size_t i = 4; i < threads.size(); ++i) threads[i].join();
  EXPECT_GT(snapshots.load(), 0);
  EXPECT_GT(ran.load(), 0);

  Sql s(db_->pool());
  TimeSeriesJobOptions last;
  last.now = at_hour(48);
  auto final_run = RunTimeSeriesJob(Context::Background(), *db_, TimeSeriesJob::kHourly, last);
  ASSERT_TRUE(final_run) << final_run.error().Message();
  ASSERT_TRUE(*final_run);
  EXPECT_EQ(s.One("SELECT watermark::text FROM brindlecot_ts.rollups "
                  "WHERE name = 'metrics_hourly'"),
            "2031-05-02 23:00:00+00");
  auto c = db_->pool().Acquire(Context::Background());
  ASSERT_TRUE(c);
  compare_in_one_snapshot(*c);
  EXPECT_EQ(s.One("SELECT count(*) FROM brindlecot_ts.metrics_late"), "0");
  Rows rolled = s.Q(
      "SELECT bucket::text, sensor_id::text, channel, sample_count, min_value::text, "
      "max_value::text, round(avg_value * sample_count)::text "
      "FROM brindlecot_ts.metrics_hourly_data WHERE sensor_id = ANY($1::uuid[]) "
      "AND bucket < brindlecot_ts.watermark('metrics_hourly') ORDER BY 1, 2, 3",
      Params(sensors));
  Rows raw = s.Q(
      "SELECT date_trunc('hour', time)::text, sensor_id::text, channel, count(*), "
      "min(value)::text, max(value)::text, sum(value)::text FROM metrics "
      "WHERE sensor_id = ANY($1::uuid[]) AND time < brindlecot_ts.watermark('metrics_hourly') "
      "GROUP BY 1, 2, 3 ORDER BY 1, 2, 3",
      Params(sensors));
  EXPECT_EQ(rows_text(rolled), rows_text(raw));
  EXPECT_GT(raw.size(), 0);
}

// Copies pending when the copies table gets its hour column, below the
// watermark (waiting for the fold) and above it (waiting for the roll-up),
// count as before: each row once.
TEST_F(LateRowsTest, CopiesPendingAtTheUpgradeCountOnce) {
  MigrateBefore("056");
  Sql s(db_->pool());
  const std::string sensor = NewUUID();
  OnTime({sensor});
  Job("2031-05-01 09:30:00+00");  // rolls up to 08:00
  s.One("SELECT brindlecot_ts.raise_threshold('2031-05-01 10:30:00+00')");  // late below 09:00
  s.Q("INSERT INTO metrics (time, sensor_id, channel, value) VALUES "
      "('2031-05-01 03:10:00+00', $1, 'value', 9), ('2031-05-01 03:50:00+00', $1, 'value', -1), "
      "('2031-05-01 03:20:00+00', $1, 'loss', 2), ('2031-05-01 08:30:00+00', $1, 'value', 4)",
      Params(sensor));
  ASSERT_EQ(s.One("SELECT count(*) FROM brindlecot_ts.metrics_late"), "4");
  ExpectExact({sensor}, "before the upgrade");
  MigrateAll();
  EXPECT_EQ(s.One("SELECT count(*) FROM brindlecot_ts.metrics_late "
                  "WHERE bucket = date_trunc('hour', time)"),
            "4");
  ExpectExact({sensor}, "after the upgrade");
  s.Q("INSERT INTO metrics (time, sensor_id, channel, value) "
      "VALUES ('2031-05-01 03:40:00+00', $1, 'value', 7)",
      Params(sensor));
  ExpectExact({sensor}, "with a copy made after it");
  Job("2031-05-01 10:30:00+00");
  ExpectExact({sensor}, "after the next run", true);
}

// The step of a read's plan that passed on the most rows, over all its loops
// (EXPLAIN ANALYZE's actual rows times loops), and what that step was.
struct BusiestStep {
  double rows = 0;
  std::string node;
};

BusiestStep Busiest(Sql& s, const std::string& query, const std::vector<Param>& params) {
  const std::string text = s.One("EXPLAIN (ANALYZE, TIMING OFF, FORMAT JSON) " + query, params);
  const auto plan = nlohmann::json::parse(text, nullptr, false);
  BusiestStep most;
  if (!plan.is_array() || plan.empty()) {
    ADD_FAILURE() << "no plan: " << text;
    return most;
  }
  std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& node) {
    const double rows = node.value("Actual Rows", 0.0) * node.value("Actual Loops", 0.0);
    if (rows > most.rows) {
      most = {rows, node.value("Node Type", std::string()) + " " +
                        node.value("Relation Name", std::string())};
    }
    for (const auto& child : node.value("Plans", nlohmann::json::array())) walk(child);
  };
  walk(plan[0]["Plan"]);
  return most;
}

// After a fold whose vacuum could not give the copies table's pages back,
// the table is analysed empty with its pages kept, and the planner takes the
// copies of the next replay for one row. A read must then still not walk the
// copies once per rolled-up row: no step of its plan passes on more rows
// than the tables under the view hold. And it counts every row once, in
// that state, once the copies are analysed, and after their fold.
TEST_F(LateRowsTest, ReadsStayLinearWhileTheCopiesLookEmpty) {
  MigrateAll();
  Sql s(db_->pool());
  // Statistics only where the test takes them.
  s.Q("ALTER TABLE brindlecot_ts.metrics_late SET (autovacuum_enabled = off)");
  std::vector<std::string> sensors;
  for (int i = 0; i < 10; ++i) sensors.push_back(NewUUID());
  // Two days on time, a sample every 10 minutes, rolled up to the watermark.
  s.Q("INSERT INTO metrics (time, sensor_id, channel, value) "
      "SELECT timestamptz '2031-05-01 00:00:00+00' + n * interval '10 minutes', s, 'value', n % 7 "
      "FROM generate_series(0, 287) AS n, unnest($1::uuid[]) AS s",
      Params(sensors));
  const std::string now = "2031-05-03 01:00:00+00";
  Job(now);
  s.Q("ANALYZE metrics, brindlecot_ts.metrics_hourly_data");
  // An outage's replay: half of the sensors send the last 10 hours again, a
  // row a minute.
  const std::vector<std::string> replaying(sensors.begin(), sensors.begin() + 5);
  auto replay = [&] {
    s.Q("INSERT INTO metrics (time, sensor_id, channel, value) "
        "SELECT timestamptz '2031-05-02 23:59:30+00' - n * interval '1 minute', s, 'value', n % 5 "
        "FROM generate_series(0, 599) AS n, unnest($1::uuid[]) AS s",
        Params(replaying));
  };
  replay();
  Job(now);  // folds the copies
  s.Q("VACUUM (ANALYZE, TRUNCATE false) brindlecot_ts.metrics_late");
  ASSERT_EQ(s.One("SELECT reltuples = 0 AND relpages > 0 FROM pg_class "
                  "WHERE oid = 'brindlecot_ts.metrics_late'::regclass"),
            "t");
  replay();
  ASSERT_EQ(s.One("SELECT count(*) FROM brindlecot_ts.metrics_late"), "3000");

  const struct {
    const char* what;
    std::string query;
    std::vector<Param> params;
  } reads[] = {
      {"one sensor", "SELECT sum(sample_count) FROM metrics_hourly WHERE sensor_id = $1",
       Params(sensors[0])},
      {"all sensors", "SELECT sum(sample_count) FROM metrics_hourly", {}},
  };
  auto check = [&](const std::string& state, bool folded) {
    SCOPED_TRACE(state);
    const double held = std::stod(
        s.One("SELECT (SELECT count(*) FROM brindlecot_ts.metrics_hourly_data) "
              "     + (SELECT count(*) FROM brindlecot_ts.metrics_late) "
              "     + (SELECT count(*) FROM metrics "
              "        WHERE time >= brindlecot_ts.watermark('metrics_hourly'))"));
    for (const auto& read : reads) {
      const BusiestStep most = Busiest(s, read.query, read.params);
      EXPECT_LE(most.rows, held) << read.what << ": " << most.node;
    }
    ExpectExact(sensors, state, folded);
  };
  check("copies stored after a fold, the table analysed empty", false);
  s.Q("ANALYZE brindlecot_ts.metrics_late");
  check("copies analysed", false);
  Job(now);
  check("copies folded", true);
}

// The view's new form waits for the view's lock alone, which readers hold
// without waiting for anything of the change's: it goes in while two
// sessions read the view back to back and late rows keep arriving, with
// deadlocks looked for after 10 ms, and no read or insert fails.
TEST_F(LateRowsTest, ViewChangeGoesInBetweenBackToBackReads) {
  MigrateBefore("057");
  Sql s(db_->pool());
  const std::string sensor = NewUUID();
  OnTime({sensor});
  Job("2031-05-01 09:30:00+00");
  s.Q("INSERT INTO metrics (time, sensor_id, channel, value) "
      "VALUES ('2031-05-01 03:10:00+00', $1, 'value', 9)",
      Params(sensor));
  s.Q("DO $$ BEGIN EXECUTE format('ALTER DATABASE %I SET deadlock_timeout = ''10ms''', "
      "current_database()); END $$");

  const struct {
    const char* name;
    const char* sql;
    std::vector<Param> params;
  } loads[] = {
      {"read of one sensor", "SELECT sum(sample_count) FROM metrics_hourly WHERE sensor_id = $1",
       Params(sensor)},
      {"read of every sensor", "SELECT sum(sample_count) FROM metrics_hourly", {}},
      {"late insert",
       "INSERT INTO metrics (time, sensor_id, channel, value) "
       "VALUES ('2031-05-01 04:20:00+00', $1, 'value', 1)",
       Params(sensor)},
  };
  auto migrator = DB::New(Context::Background(), tdb_.url());
  ASSERT_TRUE(migrator);
  std::atomic<bool> loading{true};
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (const auto& load : loads) {
    threads.emplace_back([&] {
      auto own = DB::New(Context::Background(), tdb_.url());
      auto conn = own ? (*own)->pool().Acquire(Context::Background())
                      : StatusOr<Conn>(Fail(own.error()));
      if (!conn) {
        ADD_FAILURE() << load.name << ": " << conn.error().Message();
        ++started;
        return;
      }
      bool first = true;
      do {
        auto r = conn->Query(Context::Background(), load.sql, load.params);
        EXPECT_TRUE(r) << load.name << ": " << r.error().Message();
        if (first) ++started;
        first = false;
      } while (loading.load());
    });
  }
  while (started.load() < static_cast<int>(std::size(loads))) std::this_thread::yield();
  // Bounded far beyond the second or so it takes, so that a change that
  // never gets in fails rather than hangs.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::minutes(2));
  const Status st = RunMigrations(ctx, (*migrator)->pool(), EmbeddedMigrations());
  cancel();
  loading = false;
  for (auto& t : threads) t.join();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(s.One("SELECT count(*) FROM schema_migrations WHERE filename LIKE '057%'"), "1");
  ExpectExact({sensor}, "after the change");
}

// The layer before 053 left late rows out of the roll-up; 053 merged them
// straight into it. Both kinds of database count every row after the
// upgrade.
TEST_F(LateRowsTest, RowsStoredLateBeforeTheUpgradeAreTakenIn) {
  const struct {
    const char* from;  // the first migration not applied before
    const char* hour3;  // the late row's hour as counted before the upgrade
  } cases[] = {{"053", "3"}, {"055", "4"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    TestDatabase tdb;
    auto db = tdb.Open();
    ASSERT_TRUE(db);
    ASSERT_TRUE(RunMigrations(Context::Background(), db->pool(), Before(c.from)));
    Sql s(db->pool());
    const std::string sensor = NewUUID();
    s.Q("INSERT INTO metrics (time, sensor_id, channel, value) "
        "SELECT timestamptz '2031-05-01 02:00:00+00' + i * interval '20 minutes', $1, 'value', i "
        "FROM generate_series(0, 22) AS i",
        Params(sensor));
    ASSERT_EQ(s.One("SELECT brindlecot_ts.run_job('hourly', '2031-05-01 09:30:00+00')"), "t");
    s.Q("INSERT INTO metrics (time, sensor_id, channel, value) "
        "VALUES ('2031-05-01 03:10:00+00', $1, 'value', 9)",
        Params(sensor));
    auto hour3 = [&] {
      return s.One("SELECT sample_count FROM metrics_hourly WHERE sensor_id = $1 "
                   "AND bucket = '2031-05-01 03:00:00+00'",
                   Params(sensor));
    };
    ASSERT_EQ(hour3(), c.hour3);
    ASSERT_TRUE(RunMigrations(Context::Background(), db->pool(), EmbeddedMigrations()));
    EXPECT_EQ(hour3(), "4");
    const std::vector<std::string> one = {sensor};
    ExpectSameRows(s.Q(kHourlyView, Params(one)), s.Q(kHourlyDirect, Params(one)));
    EXPECT_EQ(RunJob(s, "hourly", "2031-05-01 10:30:00+00"), "t");
    EXPECT_EQ(hour3(), "4");
    s.Q("INSERT INTO metrics (time, sensor_id, channel, value) "
        "VALUES ('2031-05-01 03:40:00+00', $1, 'value', 1)",
        Params(sensor));
    EXPECT_EQ(hour3(), "5");
    ExpectSameRows(s.Q(kHourlyView, Params(one)), s.Q(kHourlyDirect, Params(one)));
  }
}

}  // namespace
}  // namespace bc::db
