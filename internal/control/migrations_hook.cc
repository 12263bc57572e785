// A build without the embedded schema has no migrations to apply.
#include "control/migrations_hook.h"

namespace bc::control {

Status ApplyMigrations(const Context&, db::DB&) { return Ok(); }

}  // namespace bc::control
