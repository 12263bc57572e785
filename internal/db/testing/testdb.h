// Test support: a database of its own for each test fixture, created inside
// the throwaway cluster whose URL scripts/test exports as
// BRINDLECOT_TEST_DATABASE_URL, and dropped again afterwards.
#pragma once

#include <memory>
#include <string>

#include "base/testing/peer.h"
#include "db/db.h"

namespace bc::db::testing {

class TestDatabase {
 public:
  // Creates the database; `ok()` is false (and `skip_reason()` says why)
  // when no cluster is configured.
  TestDatabase();
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  bool ok() const { return !url_.empty(); }
  const std::string& skip_reason() const { return reason_; }
  const std::string& url() const { return url_; }  // of the new database
  const std::string& name() const { return name_; }

  // Opens a store handle on the new database.
  std::unique_ptr<DB> Open() const;

 private:
  std::string admin_url_;
  std::string url_;
  std::string name_;
  std::string reason_;
};

// Replaces the database name in a PostgreSQL URL.
std::string WithDatabase(const std::string& url, const std::string& dbname);

}  // namespace bc::db::testing

// Skips the current test when no test cluster is configured; fails it under
// scripts/test.
#define BC_REQUIRE_DB(tdb)                                      \
  do {                                                          \
    if (!(tdb).ok()) BC_PEER_MISSING() << (tdb).skip_reason();  \
  } while (0)
