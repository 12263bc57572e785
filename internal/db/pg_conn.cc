#include "db/pg.h"

#include <libpq-events.h>
#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "db/pg_wait.h"

namespace bc::db {

std::string PreparedStatementName(std::string_view sql) {
  // 64-bit FNV-1a: the same on every build and every server.
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : sql) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return fmt::format("bc_{:016x}", h);
}

Conn::Conn(Conn&& o) noexcept
    : pool_(std::exchange(o.pool_, nullptr)),
      conn_(std::exchange(o.conn_, nullptr)),
      born_(o.born_),
      broken_(o.broken_) {}

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    Release();
    pool_ = std::exchange(o.pool_, nullptr);
    conn_ = std::exchange(o.conn_, nullptr);
    born_ = o.born_;
    broken_ = o.broken_;
  }
  return *this;
}

Conn::~Conn() { Release(); }

void Conn::Release() {
  if (!conn_) return;
  bool reusable = !broken_ && PQstatus(conn_) == CONNECTION_OK &&
                  PQtransactionStatus(conn_) == PQTRANS_IDLE;
  if (pool_) {
    pool_->Return(conn_, born_, reusable);
  } else {
    PQfinish(conn_);
  }
  conn_ = nullptr;
  pool_ = nullptr;
}

StatusOr<Rows> Conn::Query(const Context& ctx, std::string_view sql,
                           const std::vector<Param>& params) {
  return Run(ctx, sql, &params);
}

StatusOr<Rows> Conn::QueryBinary(const Context& ctx, std::string_view sql,
                                 const std::vector<Param>& params) {
  return Run(ctx, sql, &params, true);
}

StatusOr<Rows> Conn::QueryPrepared(const Context& ctx, std::string_view sql,
                                   const std::vector<Param>& params,
                                   const std::vector<int>& formats) {
  return Run(ctx, sql, &params, false, true, formats.empty() ? nullptr : &formats);
}

StatusOr<Rows> Conn::QueryBinaryPrepared(const Context& ctx, std::string_view sql,
                                         const std::vector<Param>& params) {
  return Run(ctx, sql, &params, true, true);
}

StatusOr<Rows> Conn::Exec(const Context& ctx, std::string_view sql) {
  return Run(ctx, sql, nullptr);
}

namespace {

// The statements prepared on one connection, by their text. It lives as
// long as the connection: libpq hands it back with the connection and
// destroys it when the connection is closed.
struct PreparedSet {
  std::unordered_map<std::string, std::string> names;
  // The server lost a statement that this set holds (a pooler between the
  // two hands the session's statements to another server connection): from
  // then on every statement of this connection runs unnamed.
  bool off = false;
};

// A connection keeps at most this many statements; the texts that come
// later run unnamed. The hot statements are those of the first requests.
constexpr size_t kMaxPrepared = 256;

int PreparedEvents(PGEventId id, void* info, void*) {
  if (id == PGEVT_CONNDESTROY) {
    auto* e = static_cast<PGEventConnDestroy*>(info);
    delete static_cast<PreparedSet*>(PQinstanceData(e->conn, PreparedEvents));
  } else if (id == PGEVT_CONNRESET) {
    // A reset connection is a new session, without the statements.
    auto* e = static_cast<PGEventConnReset*>(info);
    if (auto* set = static_cast<PreparedSet*>(PQinstanceData(e->conn, PreparedEvents))) {
      set->names.clear();
    }
  }
  return 1;
}

PreparedSet* PreparedOf(pg_conn* c) {
  if (auto* set = static_cast<PreparedSet*>(PQinstanceData(c, PreparedEvents))) return set;
  if (!PQregisterEventProc(c, PreparedEvents, "prepared statements", nullptr)) return nullptr;
  auto* set = new PreparedSet;
  if (!PQsetInstanceData(c, PreparedEvents, set)) {
    delete set;
    return nullptr;
  }
  return set;
}

// A prepared statement that the server no longer has, or whose result
// columns changed since it was prepared (a procedure made anew).
bool StatementGone(const Error& e) {
  return e.Code() == "26000" ||
         (e.Code() == "0A000" &&
          e.Message().find("cached plan must not change result type") != std::string::npos);
}

}  // namespace

StatusOr<Rows> Conn::Run(const Context& ctx, std::string_view sql,
                         const std::vector<Param>* params, bool binary, bool prepared,
                         const std::vector<int>* formats) {
  if (formats && formats->size() != (params ? params->size() : 0)) {
    return Fail(Error::New("parameter formats do not match the parameters"));
  }
  if (!conn_) return Fail(Error::New("conn closed"));
  if (auto e = ctx.Err()) return Fail(*e);
  std::string text(sql);
  if (!params) {
    if (!PQsendQuery(conn_, text.c_str())) {
      broken_ = true;
      return Fail(ConnError(conn_));
    }
    return Await(ctx);
  }
  std::vector<const char*> values;
  std::vector<int> lengths;
  values.reserve(params->size());
  if (formats) lengths.reserve(params->size());
  for (size_t i = 0; i < params->size(); ++i) {
    const Param& p = (*params)[i];
    const bool bytes = formats && (*formats)[i] == 1;
    // libpq sends a text parameter up to its first NUL byte: such a text
    // would be stored cut short. Refused like PostgreSQL refuses NUL in text.
    if (p && !bytes && p->find('\0') != std::string::npos) {
      return Fail(Error::New("invalid byte sequence: a parameter holds a NUL character")
                      .WithCode("22021"));
    }
    values.push_back(p ? p->data() : nullptr);
    if (formats) lengths.push_back(p ? static_cast<int>(p->size()) : 0);
  }
  const int n = static_cast<int>(values.size());
  const int* lens = formats ? lengths.data() : nullptr;
  const int* fmts = formats ? formats->data() : nullptr;
  PreparedSet* set = prepared ? PreparedOf(conn_) : nullptr;
  if (set && !set->off) {
    auto it = set->names.find(text);
    if (it == set->names.end() && set->names.size() < kMaxPrepared) {
      // Prepared once per connection; a text the server refuses gives the
      // error that running it unnamed gives, and is not kept. A statement of
      // that name that the session has already is this text (see
      // PreparedStatementName).
      std::string name = PreparedStatementName(text);
      if (!PQsendPrepare(conn_, name.c_str(), text.c_str(), n, nullptr)) {
        broken_ = true;
        return Fail(ConnError(conn_));
      }
      auto made = Await(ctx);
      if (!made && (broken_ || made.error().Code() != "42P05")) return Fail(made.error());
      it = set->names.emplace(text, std::move(name)).first;
    }
    if (it != set->names.end()) {
      if (!PQsendQueryPrepared(conn_, it->second.c_str(), n, values.data(), lens, fmts,
                               binary ? 1 : 0)) {
        broken_ = true;
        return Fail(ConnError(conn_));
      }
      auto r = Await(ctx);
      if (r || broken_ || !StatementGone(r.error())) return r;
      // Forget the statement. Outside a transaction nothing was done: run
      // the text again, prepared anew (or unnamed once the server loses
      // statements). Inside one, the failure has ended the transaction.
      std::string name = std::move(it->second);
      set->names.erase(it);
      if (r.error().Code() == "26000") set->off = true;
      if (PQtransactionStatus(conn_) != PQTRANS_IDLE) return r;
      if (!set->off) {
        auto gone = Run(ctx, "DEALLOCATE " + name, nullptr);
        if (!gone && broken_) return Fail(gone.error());
      }
      return Run(ctx, sql, params, binary, prepared, formats);
    }
  }
  if (!PQsendQueryParams(conn_, text.c_str(), n, nullptr, values.data(), lens, fmts,
                         binary ? 1 : 0)) {
    broken_ = true;
    return Fail(ConnError(conn_));
  }
  return Await(ctx);
}

StatusOr<Rows> Conn::Await(const Context& ctx) {
  Waker waker(ctx);
  int sock = PQsocket(conn_);
  // Flush the query out.
  for (;;) {
    int f = PQflush(conn_);
    if (f == 0) break;
    if (f < 0 || !WaitSocket(ctx, sock, POLLIN | POLLOUT, waker.fd())) {
      broken_ = true;
      if (f < 0) return Fail(ConnError(conn_));
      return Fail(*ctx.Err());
    }
    if (!PQconsumeInput(conn_)) {
      broken_ = true;
      return Fail(ConnError(conn_));
    }
  }
  std::optional<Rows> last;
  std::optional<Error> first_error;
  bool cancelled = false;
  auto cancel_deadline = std::chrono::steady_clock::time_point::max();
  for (;;) {
    while (!PQisBusy(conn_)) {
      pg_result* r = PQgetResult(conn_);
      if (!r) {
        // A statement that ended before the server saw the cancel request
        // has done its work (and committed): its result stands, so that the
        // caller does not do the work a second time. One the cancel stopped
        // ends in an error.
        if (cancelled && first_error) return Fail(*ctx.Err());
        if (first_error) return Fail(*first_error);
        if (!last) return Rows();
        return std::move(*last);
      }
      auto st = PQresultStatus(r);
      if (st == PGRES_FATAL_ERROR || st == PGRES_NONFATAL_ERROR || st == PGRES_BAD_RESPONSE) {
        if (!first_error) first_error = ResultError(r);
        PQclear(r);
      } else if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
        PQclear(r);
        broken_ = true;
        return Fail(Error::New("COPY is not supported here"));
      } else {
        last.emplace(r);
      }
    }
    if (!cancelled) {
      if (!WaitSocket(ctx, sock, POLLIN, waker.fd())) {
        // Ask the server to stop the statement, then drain for a short
        // while. The connection is not used again: a cancel request that
        // reaches it late would stop whatever statement it runs next.
        cancelled = true;
        broken_ = true;
        if (PGcancel* c = PQgetCancel(conn_)) {
          char buf[256];
          PQcancel(c, buf, sizeof buf);
          PQfreeCancel(c);
        }
        cancel_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        continue;
      }
    } else {
      auto left = cancel_deadline - std::chrono::steady_clock::now();
      int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
      if (ms <= 0) {
        broken_ = true;
        return Fail(*ctx.Err());
      }
      pollfd pfd{sock, POLLIN, 0};
      int r = ::poll(&pfd, 1, ms);
      if (r < 0 && errno != EINTR) {
        broken_ = true;
        return Fail(*ctx.Err());
      }
    }
    if (!PQconsumeInput(conn_)) {
      broken_ = true;
      return Fail(ConnError(conn_));
    }
  }
}

}  // namespace bc::db
