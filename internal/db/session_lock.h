// SessionLock: a PostgreSQL session-level advisory lock held on one leased
// connection of the pool, so that among several processes sharing one
// database at most one runs a piece of work at a time.
//
// The lock lives as long as the session that took it: Release unlocks it on
// that same connection and only then gives the connection back. A
// connection whose unlock failed (or which no longer held the lock) is
// closed instead of pooled, since a pooled session still holding the lock
// would hand it to the connection's next borrower and shut every other
// process out; closing the session ends the lock in the database. The same
// holds for a failed attempt to take the lock (the attempt may have
// succeeded on the server before the error) and for a SessionLock dropped
// without Release.
//
// Thread-safety: one SessionLock belongs to one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "db/pg.h"

namespace bc::db {

class SessionLock {
 public:
  // Tries the lock without waiting on `conn`. nullopt: another session
  // holds it (the connection goes back to the pool). An error closes the
  // connection. Errors: "pg_try_advisory_lock: %w".
  static StatusOr<std::optional<SessionLock>> Try(Conn conn, const Context& ctx, int64_t key);

  SessionLock(SessionLock&&) noexcept = default;
  SessionLock& operator=(SessionLock&&) noexcept = default;
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;
  // Without Release: the connection is closed, which ends the lock.
  ~SessionLock();

  // Unlocks under a context of its own (the caller's may be cancelled
  // already), bounded by `limit`, then returns the connection to the pool;
  // when the unlock fails or finds the lock not held, closes it instead.
  // Errors: "pg_advisory_unlock: %w", "pg_advisory_unlock: lock was not
  // held". Once only; later calls do nothing.
  Status Release(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // The session holding the lock, for work that must run under it (SQL
  // that takes the same key for its transaction). Valid until Release.
  Conn& conn() { return conn_; }

  // The backend process id of the session holding the lock (tests end it
  // to stand for a lost connection).
  int BackendPID() const;

 private:
  SessionLock(Conn conn, int64_t key) : conn_(std::move(conn)), key_(key) {}
  Conn conn_;
  int64_t key_ = 0;
};

}  // namespace bc::db
