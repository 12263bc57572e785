#include "db/pg.h"

#include <libpq-fe.h>
#include <poll.h>

#include "base/log.h"
#include "db/pg_wait.h"

namespace bc::db {

namespace {

// libpq prints the server's notices on standard error by default. Notices
// ("extension ... already exists, skipping") say nothing an operator needs;
// warnings go to the log in its own form.
void OnNotice(void*, const pg_result* r) {
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity == nullptr || std::string_view(severity) != "WARNING") return;
  const char* text = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  Logf("db: warning: {}", text != nullptr ? text : "");
}

}  // namespace

Pool::Pool(PoolConfig cfg) : cfg_(std::move(cfg)) {}

Pool::~Pool() { Close(); }

StatusOr<pg_conn*> Pool::Connect(const Context& ctx) {
  pg_conn* c = PQconnectStart(cfg_.conninfo.c_str());
  if (!c) return Fail(Error::New("out of memory"));
  if (PQstatus(c) == CONNECTION_BAD) {
    auto e = ConnError(c);
    PQfinish(c);
    return Fail(e);
  }
  Waker waker(ctx);
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  for (;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) {
      auto e = ConnError(c);
      PQfinish(c);
      return Fail(e);
    }
    short ev = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    if (!WaitSocket(ctx, PQsocket(c), ev, waker.fd())) {
      PQfinish(c);
      return Fail(*ctx.Err());
    }
    st = PQconnectPoll(c);
  }
  PQsetClientEncoding(c, "UTF8");
  PQsetNoticeReceiver(c, OnNotice, nullptr);
  // Every connection works in UTC. And while a statement runs, the server
  // looks every second whether this program is still there (PostgreSQL 14
  // on): otherwise a statement of a program that died while it waited for a
  // lock would still run, and commit, once the lock is free, and the
  // restarted program would do that work again (a NATS message that was
  // never acknowledged is stored twice).
  const char* setup = PQserverVersion(c) >= 140000
                          ? "SET TimeZone = 'UTC'; SET client_connection_check_interval = 1000"
                          : "SET TimeZone = 'UTC'";
  Conn tmp(nullptr, c, std::chrono::steady_clock::now());
  auto r = tmp.Exec(ctx, setup);
  if (!r) {
    return Fail(r.error());  // tmp closes the connection
  }
  tmp.conn_ = nullptr;
  return c;
}

StatusOr<Conn> Pool::Acquire(const Context& ctx) {
  // A cancel wakes the waiters too. Registered before taking the lock: the
  // callback runs at once when the context has already ended.
  CancelHook notify = ctx.OnCancel([this] {
    std::lock_guard g(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return Fail(Error::New("closed pool"));
    if (auto e = ctx.Err()) return Fail(*e);
    auto now = std::chrono::steady_clock::now();
    while (!idle_.empty()) {
      Idle it = idle_.back();
      idle_.pop_back();
      bool expired = now - it.born > cfg_.max_conn_lifetime ||
                     now - it.idle_since > cfg_.max_conn_idle_time ||
                     PQstatus(it.conn) != CONNECTION_OK;
      if (expired) {
        --total_;
        PQfinish(it.conn);
        continue;
      }
      return Conn(this, it.conn, it.born);
    }
    if (total_ < cfg_.max_conns) {
      ++total_;
      lk.unlock();
      auto c = Connect(ctx);
      if (!c) {
        std::lock_guard g(mu_);
        --total_;
        cv_.notify_one();
        return Fail(c.error());
      }
      return Conn(this, *c, std::chrono::steady_clock::now());
    }
    if (auto left = ctx.Remaining()) {
      cv_.wait_for(lk, *left);
    } else {
      cv_.wait(lk);
    }
  }
}

void Pool::Return(pg_conn* c, std::chrono::steady_clock::time_point born, bool reusable) {
  std::lock_guard lk(mu_);
  if (!reusable || closed_) {
    --total_;
    PQfinish(c);
  } else {
    idle_.push_back(Idle{c, born, std::chrono::steady_clock::now()});
  }
  cv_.notify_one();
}

StatusOr<Rows> Pool::Query(const Context& ctx, std::string_view sql,
                           const std::vector<Param>& params) {
  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  return conn->Query(ctx, sql, params);
}

StatusOr<Rows> Pool::QueryBinary(const Context& ctx, std::string_view sql,
                                 const std::vector<Param>& params) {
  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  return conn->QueryBinary(ctx, sql, params);
}

StatusOr<Rows> Pool::QueryPrepared(const Context& ctx, std::string_view sql,
                                   const std::vector<Param>& params,
                                   const std::vector<int>& formats) {
  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  return conn->QueryPrepared(ctx, sql, params, formats);
}

StatusOr<Rows> Pool::QueryBinaryPrepared(const Context& ctx, std::string_view sql,
                                         const std::vector<Param>& params) {
  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  return conn->QueryBinaryPrepared(ctx, sql, params);
}

StatusOr<Rows> Pool::Exec(const Context& ctx, std::string_view sql) {
  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  return conn->Exec(ctx, sql);
}

void Pool::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  for (auto& it : idle_) {
    PQfinish(it.conn);
    --total_;
  }
  idle_.clear();
  cv_.notify_all();
}

}  // namespace bc::db
