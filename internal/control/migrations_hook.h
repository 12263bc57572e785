// Where start-up brings the schema up to date: applies the migrations that
// the control program embeds. The migration runner belongs to the store.
#pragma once

#include "base/context.h"
#include "base/error.h"

namespace bc::db {
class DB;
}

namespace bc::control {

Status ApplyMigrations(const Context& ctx, db::DB& db);

}  // namespace bc::control
