#include "db/lock_wait.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace bc::db {

bool IsLockNotAvailable(const Error& e) { return e.Code() == kLockNotAvailable; }

bool IsLockWaitEnded(const Error& e) {
  return e.Code() == kLockNotAvailable || e.Code() == kDeadlockDetected;
}

Status SetLockTimeout(const Context& ctx, Conn& conn, std::chrono::milliseconds timeout,
                      bool local) {
  auto r = conn.Query(ctx, "SELECT set_config('lock_timeout', $1, $2)",
                      Params(fmt::format("{}ms", std::max<int64_t>(1, timeout.count())), local));
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace bc::db
