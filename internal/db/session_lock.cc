#include "db/session_lock.h"

#include <libpq-fe.h>

namespace bc::db {

StatusOr<std::optional<SessionLock>> SessionLock::Try(Conn conn, const Context& ctx, int64_t key) {
  auto rows = conn.Query(ctx, "SELECT pg_try_advisory_lock($1::bigint)", Params(static_cast<long long>(key)));
  if (!rows || rows->size() != 1) {
    // The server may have granted the lock before the error reached us.
    conn.MarkBroken();
    if (!rows) return Fail(Error::Wrap("pg_try_advisory_lock", rows.error()));
    return Fail(Error::New("pg_try_advisory_lock: no answer"));
  }
  if (rows->Value(0, 0) != "t") return std::optional<SessionLock>();
  return std::optional<SessionLock>(SessionLock(std::move(conn), key));
}

SessionLock::~SessionLock() {
  if (conn_) conn_.MarkBroken();
}

Status SessionLock::Release(std::chrono::milliseconds limit) {
  if (!conn_) return Ok();
  Conn conn = std::move(conn_);
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  auto rows = conn.Query(ctx, "SELECT pg_advisory_unlock($1::bigint)", Params(static_cast<long long>(key_)));
  cancel();
  if (!rows) {
    conn.MarkBroken();
    return Fail(Error::Wrap("pg_advisory_unlock", rows.error()));
  }
  if (rows->size() != 1 || rows->Value(0, 0) != "t") {
    conn.MarkBroken();
    return Fail(Error::New("pg_advisory_unlock: lock was not held"));
  }
  return Ok();
}

int SessionLock::BackendPID() const { return conn_ ? PQbackendPID(conn_.raw()) : 0; }

}  // namespace bc::db
