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
// the whole run, so the second waits (logging "migrate: waiting for another
// server's migration run to end" once) and then finds everything recorded.
//
// Other servers and agents keep writing and reading while a server upgrades
// the schema. A statement of a file that waits for a lock (DDL on `metrics`
// behind an open insert transaction, a view behind the reads under way)
// holds back every insert and read that comes after it for as long as it
// waits. So every statement of the run, the look-ups and records of
// schema_migrations included, waits for each lock a bounded time; one whose
// wait runs out (SQLSTATE 55P03), or is ended to break a deadlock (40P01),
// is rolled back, logged ("migrate: %s: waiting for locks that other
// sessions hold ..."), and tried again after MigrateOptions::retry_wait, for
// as long as the context lives: the statement alone, or inside a file's own
// transaction everything from the file's BEGIN. Each try after one that ran
// out may wait twice as long, up to a cap, so that locks held by a steady
// stream of reads lasting longer than the first wait are got too; the try
// that gets through is logged ("migrate: %s: got its locks at try %d after
// %s"). The waits bound only the waiting: a lock once taken is held until
// the statement (or the file's transaction) commits.
//
// Reads lock a view before the tables it reads, and wait for the tables
// while holding the view. A file that changes a view and a table it reads
// therefore takes the view's lock first (or the two wait for each other);
// since that lock holds back only the view's reads, it may wait longer than
// a table's lock, which holds inserts back too: the runner hands the file
// that longer wait as the session setting brindlecot.view_lock_timeout
// (a lock_timeout text), next to lock_timeout for everything else.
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
  // A statement's wait for each lock at its first try, doubled at each
  // further try up to max_lock_timeout: about the longest time that one try
  // holds back the inserts and reads queued behind it. Long enough for the
  // short transactions of ingest and the API to end within it.
  std::chrono::milliseconds lock_timeout{200};
  std::chrono::milliseconds max_lock_timeout{1000};
  // The same for the lock of a view that a file takes before its tables
  // (brindlecot.view_lock_timeout): long enough to outlast the reads of the
  // view under way, which hold its lock for as long as they run.
  std::chrono::milliseconds view_lock_timeout{500};
  std::chrono::milliseconds max_view_lock_timeout{4000};
  // Pause after a try that ran out, in which the sessions held back go on.
  std::chrono::milliseconds retry_wait{1000};
};

// Applies the migrations of `files` that are not recorded yet.
// Failures: "migrate: acquire conn: %w", "migrate: lock: %w",
// "migrate: set client_min_messages: %w",
// "migrate: create schema_migrations: %w", "migrate: read dir: %w",
// "migrate: check %s: %w",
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
