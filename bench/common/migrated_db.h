// Helper of the benchmarks that need a store: a scratch database (made by
// db::testing::TestDatabase in the cluster of BRINDLECOT_TEST_DATABASE_URL)
// opened, with every migration applied, and the id of the default tenant
// that the migrations create.
//
// Thread-safety: called on the benchmark's main thread before it starts
// measuring; the store it returns is as thread-safe as db::DB.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "db/db.h"
#include "db/testing/testdb.h"

namespace bc::bench {

struct MigratedStore {
  std::unique_ptr<db::DB> store;
  std::string tenant;  // id of the default tenant
};

// Opens a store on `tdb` (which must be ok()), applies every migration and
// looks up the default tenant. Failures: "open: %w", "migrate: ..." (as
// db::RunMigrations words them), "default tenant: %w".
StatusOr<MigratedStore> OpenMigrated(const Context& ctx, const db::testing::TestDatabase& tdb);

}  // namespace bc::bench
