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
// Other servers and agents keep writing and reading while a server upgrades
// the schema. A statement of a file that waits for a lock (DDL on `metrics`
// behind an open insert transaction, a report or a VACUUM) would hold every
// insert and read that comes after it back for as long as the holder lasts.
// So the files' statements wait for each lock at most
// MigrateOptions::lock_timeout; one that runs out (SQLSTATE 55P03), or is
// ended to break a deadlock (40P01: a read of a view locks the view before
// its tables, a schema change may take them the other way round), is rolled
// back, logged ("migrate: %s: waiting for locks that other sessions hold
// ..."), and tried again after MigrateOptions::retry_wait, for as long as
// the context lives: the statement alone, or inside a file's own transaction
// everything from the file's BEGIN. The lock timeout bounds only the wait:
// a lock once taken is held until the statement (or the file's transaction)
// commits.
//
// Thread-safety: the functions keep no state; RunMigrations uses one pooled
// connection for its whole run.
#pragma once

#include <chrono>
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

struct MigrateOptions {
  // Longest wait of a file's statement for one lock, and so about the
  // longest time that one try holds back the sessions queued behind it.
  // Long enough for the short transactions of ingest and the API to end
  // within it, so that a busy database still lets a try through.
  std::chrono::milliseconds lock_timeout{200};
  // Pause after a try that ran out, in which the sessions held back go on.
  std::chrono::milliseconds retry_wait{1000};
};

// Applies the migrations of `files` that are not recorded yet.
// Failures: "migrate: acquire conn: %w", "migrate: lock: %w",
// "migrate: set client_min_messages: %w",
// "migrate: create schema_migrations: %w", "migrate: read dir: %w",
// "migrate: set lock_timeout: %w", "migrate: check %s: %w",
// "migrate: read %s: %w", "migrate: apply %s: %w", "migrate: record %s: %w".
// A run whose context ends while a statement waits for its next try fails
// with "migrate: apply %s: statement %q: %w" around the context's error.
Status RunMigrations(const Context& ctx, Pool& pool, const FileTree& files,
                     const MigrateOptions& opts = {});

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
