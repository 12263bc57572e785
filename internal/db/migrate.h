// The schema migration runner.
//
// The control program carries the whole schema as numbered SQL files (see
// EmbeddedMigrations) and applies, at each start, every file that the table
// schema_migrations does not record yet, in ascending byte order of the
// names. A file is cut into statements by SplitStatements and each statement
// runs on its own (autocommit), unless the file itself says "BEGIN;" and
// "COMMIT;". A file that fails part-way stays unrecorded and runs again from
// its top at the next start, which is why the files are written to be re-run.
//
// Two control servers starting together do not both migrate: the runner
// holds a session advisory lock (kMigrationLockKey) on its one connection for
// the whole run, so the second waits and then finds everything recorded.
//
// Thread-safety: the functions keep no state; RunMigrations uses one pooled
// connection for its whole run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/filetree.h"
#include "db/pg.h"

namespace bc::db {

// The session advisory lock held by a migration run ("BCMIGRAT").
inline constexpr int64_t kMigrationLockKey = 0x42434d4947524154;

// Applies the migrations of `files` that are not recorded yet.
// Failures: "migrate: acquire conn: %w", "migrate: lock: %w",
// "migrate: set client_min_messages: %w",
// "migrate: create schema_migrations: %w", "migrate: read dir: %w",
// "migrate: check %s: %w", "migrate: read %s: %w", "migrate: apply %s: %w",
// "migrate: record %s: %w".
Status RunMigrations(const Context& ctx, Pool& pool, const FileTree& files);

// Runs the statements of one file on `conn`, each on its own; the first
// failure gives "statement %q: %w" with the statement cut to 80 bytes.
Status ExecNoTx(const Context& ctx, Conn& conn, std::string_view text);

// Cuts a file into statements at semicolons outside comments, quoted text
// and dollar-quoted text. Pieces ending in a semicolon are kept untrimmed
// (possibly empty); a tail after the last semicolon is kept trimmed when it
// is not empty.
std::vector<std::string> SplitStatements(std::string_view text);

// The dollar-quote tag ("$$", "$body$") that starts at `pos`, or "".
std::string_view DollarTagAt(std::string_view text, size_t pos);

}  // namespace bc::db
