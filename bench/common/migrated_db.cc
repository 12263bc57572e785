#include "common/migrated_db.h"

#include "db/migrate.h"
#include "db/users.h"

namespace bc::bench {

StatusOr<MigratedStore> OpenMigrated(const Context& ctx, const db::testing::TestDatabase& tdb) {
  auto store = db::DB::New(ctx, tdb.url());
  if (!store) return Fail(Error::Wrap("open", store.error()));
  if (auto st = db::RunMigrations(ctx, (*store)->pool(), db::EmbeddedMigrations()); !st) {
    return Fail(st.error());
  }
  auto tenant = db::ResolveTenantID(**store, ctx, "default");
  if (!tenant) return Fail(Error::Wrap("default tenant", tenant.error()));
  return MigratedStore{std::move(*store), std::move(*tenant)};
}

}  // namespace bc::bench
