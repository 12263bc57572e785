// Short waits for locks that would hold other sessions back.
//
// A statement that needs a lock conflicting with ordinary inserts and reads
// (DDL on `metrics`, the rewrite of its trigger) queues behind whatever holds
// that table (a long transaction, a VACUUM), and every insert and read that
// comes after it queues behind the statement. Such statements therefore run
// with a short lock_timeout: a wait that runs out fails with SQLSTATE 55P03
// (lock_not_available), its transaction is rolled back, the sessions behind
// it go on, and the caller tries again after a pause.
//
// Thread-safety: the functions keep no state.
#pragma once

#include <chrono>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "db/pg.h"

namespace bc::db {

// lock_not_available: a lock_timeout ran out (or a NOWAIT lock was taken).
inline constexpr std::string_view kLockNotAvailable = "55P03";
// deadlock_detected: the wait was ended to break a cycle of waits.
inline constexpr std::string_view kDeadlockDetected = "40P01";

// Whether `e` is a lock wait that ran out.
bool IsLockNotAvailable(const Error& e);
// Whether `e` is a lock wait that ended without the lock, having run out or
// broken a deadlock: the transaction is rolled back and may be tried again.
bool IsLockWaitEnded(const Error& e);

// Sets lock_timeout on `conn` to `timeout` (at least 1 ms: 0 would mean no
// limit), for the open transaction when `local`, else for the session.
Status SetLockTimeout(const Context& ctx, Conn& conn, std::chrono::milliseconds timeout,
                      bool local);

}  // namespace bc::db
