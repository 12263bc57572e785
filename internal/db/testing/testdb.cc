#include "db/testing/testdb.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/uuid.h"

namespace bc::db::testing {

std::string WithDatabase(const std::string& url, const std::string& dbname) {
  auto scheme = url.find("://");
  auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  auto q = url.find('?');
  std::string base = slash == std::string::npos ? url.substr(0, q) : url.substr(0, slash);
  std::string query = q == std::string::npos ? "" : url.substr(q);
  return base + "/" + dbname + query;
}

TestDatabase::TestDatabase() {
  admin_url_ = Getenv("BRINDLECOT_TEST_DATABASE_URL");
  if (admin_url_.empty()) {
    reason_ = "BRINDLECOT_TEST_DATABASE_URL not set (scripts/test sets it)";
    return;
  }
  name_ = "t_" + NewUUID().substr(0, 8) + NewUUID().substr(0, 8);
  auto ctx = Context::Background();
  auto admin = DB::New(ctx, admin_url_);
  if (!admin) {
    reason_ = "test cluster unreachable: " + admin.error().Message();
    ADD_FAILURE() << reason_;
    return;
  }
  auto r = (*admin)->pool().Exec(ctx, "CREATE DATABASE " + name_);
  if (!r) {
    reason_ = "create database: " + r.error().Message();
    ADD_FAILURE() << reason_;
    return;
  }
  url_ = WithDatabase(admin_url_, name_);
}

TestDatabase::~TestDatabase() {
  if (url_.empty()) return;
  auto ctx = Context::Background();
  auto admin = DB::New(ctx, admin_url_);
  if (admin) {
    (void)(*admin)->pool().Exec(ctx, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }
}

std::unique_ptr<DB> TestDatabase::Open() const {
  auto db = DB::New(Context::Background(), url_);
  if (!db) {
    ADD_FAILURE() << "open test database: " << db.error().Message();
    return nullptr;
  }
  return std::move(*db);
}

}  // namespace bc::db::testing
