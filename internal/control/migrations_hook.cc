// Applies the schema migrations that the control program carries inside
// itself.
#include "control/migrations_hook.h"

#include "db/db.h"
#include "db/filetree.h"
#include "db/migrate.h"

namespace bc::control {

Status ApplyMigrations(const Context& ctx, db::DB& db) {
  return db::RunMigrations(ctx, db.pool(), db::EmbeddedMigrations());
}

}  // namespace bc::control
