// Waiting on a libpq connection and reading its errors: what the
// connection (Conn) and the pool's connecting share. For the pg_*.cc files
// of this library only; callers use db/pg.h.
//
// Thread-safety: a Waker belongs to the thread that waits with it.
#pragma once

#include "base/context.h"
#include "base/error.h"

struct pg_conn;
struct pg_result;

namespace bc::db {

// Waits until the libpq socket is ready for `events` or the context ends.
// Returns false when the context ended.
bool WaitSocket(const Context& ctx, int sock, short events, int wake_fd);

// An eventfd that an OnCancel hook writes to, waking a poll.
class Waker {
 public:
  explicit Waker(const Context& ctx);
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
  CancelHook hook_;
};

// The connection's last error ("connection failure" when libpq has none).
Error ConnError(pg_conn* c);

// A failed result's error: "SEVERITY: message (SQLSTATE code)", with the
// SQLSTATE as the error's code.
Error ResultError(pg_result* r);

}  // namespace bc::db
