// Test support for the store operations: a fresh database per test with the
// whole schema applied, the field-encryption key set, and two tenants.
#pragma once

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "crypto/fieldcrypt.h"
#include "db/db.h"
#include "db/filetree.h"
#include "db/migrate.h"
#include "db/testing/testdb.h"

namespace bc::db {

inline constexpr char kTestKey[] = "0123456789abcdef0123456789abcdef";
inline constexpr char kOtherTestKey[] = "fedcba9876543210fedcba9876543210";

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BC_REQUIRE_DB(tdb_);
    db_ = tdb_.Open();
    ASSERT_TRUE(db_);
    auto st = RunMigrations(ctx_, db_->pool(), EmbeddedMigrations());
    ASSERT_TRUE(st) << st.error().Message();
    setenv(crypto::kKeyEnv, kTestKey, 1);
    tenant_a_ = Text("SELECT id::text FROM tenants WHERE slug = 'default'");
    tenant_b_ = NewTenant("other");
  }
  void TearDown() override { unsetenv(crypto::kKeyEnv); }

  // Runs a statement with bound parameters; fails the test on error.
  template <typename... Args>
  Rows Sql(const std::string& sql, const Args&... args) {
    auto r = db_->pool().Query(ctx_, sql, Params(args...));
    EXPECT_TRUE(r) << sql << ": " << r.error().Message();
    return r ? std::move(*r) : Rows();
  }
  // The first column of the first row as text ("" for NULL or no row).
  template <typename... Args>
  std::string Text(const std::string& sql, const Args&... args) {
    Rows r = Sql(sql, args...);
    return r.size() > 0 ? std::string(r.Value(0, 0)) : std::string();
  }
  template <typename... Args>
  long Count(const std::string& sql, const Args&... args) {
    return std::stol("0" + Text(sql, args...));
  }

  // A transaction on a connection of its own that holds the tenant's lock.
  Conn HoldLock(const std::string& lock, const std::string& tenant) {
    auto conn = db_->pool().Acquire(ctx_);
    EXPECT_TRUE(conn) << conn.error().Message();
    EXPECT_TRUE(conn->Exec(ctx_, "BEGIN"));
    auto r = conn->Query(ctx_, "SELECT pg_advisory_xact_lock(hashtext($1), hashtext($2))",
                         Params(lock, tenant));
    EXPECT_TRUE(r) << r.error().Message();
    return std::move(*conn);
  }
  // Waits until `n` sessions wait for the tenant's lock; false after 10 s.
  bool WaitForWaiters(const std::string& lock, const std::string& tenant, int n) {
    for (int i = 0; i < 1000; ++i) {
      if (Count("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted "
                "AND database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
                "AND classid = hashtext($1)::oid AND objid = hashtext($2)::oid",
                lock, tenant) >= n) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string NewTenant(const std::string& slug) {
    return Text("INSERT INTO tenants (name, slug) VALUES ($1, $1) RETURNING id::text", slug);
  }

  Context ctx_ = Context::Background();
  testing::TestDatabase tdb_;
  std::unique_ptr<DB> db_;
  std::string tenant_a_, tenant_b_;
};

}  // namespace bc::db
