// Test support for the store operations: a fresh database per test with the
// whole schema applied, the field-encryption key set, and two tenants.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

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

  std::string NewTenant(const std::string& slug) {
    return Text("INSERT INTO tenants (name, slug) VALUES ($1, $1) RETURNING id::text", slug);
  }

  Context ctx_ = Context::Background();
  testing::TestDatabase tdb_;
  std::unique_ptr<DB> db_;
  std::string tenant_a_, tenant_b_;
};

}  // namespace bc::db
