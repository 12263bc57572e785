#include "db/db.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include <fmt/format.h>

#include "base/log.h"
#include "base/quote.h"

namespace bc::db {

const Error& ErrNotFound() {
  static const Error& e = *new Error(Error::New("db: record not found"));
  return e;
}
const Error& ErrDuplicate() {
  static const Error& e = *new Error(Error::New("db: duplicate record"));
  return e;
}
const Error& ErrInvalidInput() {
  static const Error& e = *new Error(Error::New("db: invalid input"));
  return e;
}
const Error& ErrInvalidState() {
  static const Error& e = *new Error(Error::New("db: invalid state"));
  return e;
}
const Error& ErrNotAuthorized() {
  static const Error& e = *new Error(Error::New("db: not authorized"));
  return e;
}

std::optional<Error> MapCode(int code) {
  switch (code) {
    case 0: return std::nullopt;
    case 1001: return ErrNotFound();
    case 1002: return ErrDuplicate();
    case 1003: return ErrInvalidInput();
    case 1004: return ErrInvalidState();
    case 9999: return ErrNotAuthorized();
    default: return Errorf("db: unexpected result_code {}", code);
  }
}

std::string BuildPlaceholders(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    if (i > 1) out.push_back(',');
    out += fmt::format("${}", i);
  }
  return out;
}

std::string CallStatement(std::string_view procedure, int nargs) {
  return fmt::format("SELECT * FROM \"{}\"({})", procedure, BuildPlaceholders(nargs));
}

StatusOr<std::unique_ptr<DB>> DB::New(const Context& ctx, std::string_view connstr) {
  auto cfg = ParsePoolConfig(connstr);
  if (!cfg) return Fail(Wrapf(cfg.error(), "db: parse config: {}", cfg.error().Message()));
  auto pool = std::make_unique<Pool>(std::move(*cfg));
  std::unique_ptr<DB> db(new DB(std::move(pool)));
  auto ping = db->pool_->Exec(ctx, "SELECT 1");
  if (!ping) {
    db->Close();
    return Fail(Wrapf(ping.error(), "db: ping: {}", ping.error().Message()));
  }
  return db;
}

struct DB::HealthProbe {
  explicit HealthProbe(PoolConfig cfg) : pool(std::move(cfg)) {}
  Pool pool;  // one connection, made at the first check
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;
  uint64_t started = 0;   // checks begun
  uint64_t finished = 0;  // checks ended; `last` is the latest one's result
  Status last = Ok();
};

namespace {

PoolConfig ProbeConfig(PoolConfig cfg) {
  cfg.max_conns = 1;
  cfg.min_conns = 0;
  return cfg;
}

}  // namespace

DB::DB(std::unique_ptr<Pool> pool)
    : pool_(std::move(pool)), probe_(std::make_unique<HealthProbe>(ProbeConfig(pool_->config()))) {}

DB::~DB() { Close(); }

void DB::Close() {
  if (pool_) pool_->Close();
  if (probe_) probe_->pool.Close();
}

Status DB::EnsureExtensions(const Context& ctx) {
  for (const char* ext : {"pgcrypto", "timescaledb"}) {
    if (std::string_view(ext) == "timescaledb") {
      auto avail = pool_->Query(
          ctx, "SELECT EXISTS(SELECT 1 FROM pg_available_extensions WHERE name = $1)",
          Params(ext));
      if (avail && avail->size() == 1 && avail->Value(0, 0) == "f") {
        Logf("db: timescaledb is not available on this server; using the plain PostgreSQL "
             "time-series layer (schema {})",
             kPlainTimeSeriesSchema);
        continue;
      }
    }
    // Created only when missing, so that a restart asks for nothing.
    auto have = pool_->Query(ctx, "SELECT 1 FROM pg_extension WHERE extname = $1", Params(ext));
    if (have && have->size() > 0) continue;
    auto r = pool_->Exec(ctx, std::string("CREATE EXTENSION IF NOT EXISTS ") + ext);
    if (!r) {
      std::string msg = fmt::format(
          "required PostgreSQL extension {} is missing and could not be created: {}\n"
          "Brindlecot requires BOTH pgcrypto and timescaledb. Install TimescaleDB at the OS "
          "level first\n"
          "(https://docs.timescale.com/self-hosted/latest/install/), then run as a database "
          "superuser:\n"
          "    CREATE EXTENSION IF NOT EXISTS pgcrypto;\n"
          "    CREATE EXTENSION IF NOT EXISTS timescaledb;",
          Quote(ext), r.error().Message());
      return Fail(Error::WrapText(std::move(msg), r.error()));
    }
  }
  return Ok();
}

StatusOr<bool> DB::HasTimescale(const Context& ctx) {
  auto r = pool_->Query(ctx, "SELECT extversion FROM pg_extension WHERE extname = 'timescaledb'");
  if (!r) return Fail(r.error());
  return r->size() > 0;
}

Status DB::Health(const Context& ctx) {
  HealthProbe& p = *probe_;
  // A cancel wakes a caller waiting for another's check. Registered before
  // taking the lock: the callback runs at once when the context has ended.
  CancelHook wake = ctx.OnCancel([&p] {
    std::lock_guard g(p.mu);
    p.cv.notify_all();
  });
  std::unique_lock lk(p.mu);
  for (;;) {
    if (auto e = ctx.Err()) return Fail(Wrapf(*e, "db: health check: {}", e->Message()));
    if (!p.running) {
      // This caller checks, for itself and for whoever comes meanwhile.
      p.running = true;
      const uint64_t mine = ++p.started;
      lk.unlock();
      Status st = CheckHealth(ctx, p.pool);
      lk.lock();
      p.running = false;
      p.finished = mine;
      p.last = st;
      p.cv.notify_all();
      return st;
    }
    const uint64_t joined = p.started;
    p.cv.wait(lk, [&] { return p.finished >= joined || ctx.Done(); });
    if (p.finished < joined) continue;  // this caller's context ended
    // A check cut short by its caller's context says nothing of the
    // store: a caller with time left checks again.
    const Status st = p.last;
    if (!st && (st.error().Is(ErrCanceled()) || st.error().Is(ErrDeadlineExceeded())) && !ctx.Done()) {
      continue;
    }
    return st;
  }
}

Status DB::CheckHealth(const Context& ctx, Pool& pool) {
  auto r = pool.Query(ctx, "SELECT extversion FROM pg_extension WHERE extname = 'timescaledb'");
  if (!r) return Fail(Wrapf(r.error(), "db: health check: {}", r.error().Message()));
  if (r->size() > 0) return Ok();
  // Without the extension, the plain time-series layer stands in.
  auto plain = pool.Query(ctx, "SELECT 1 FROM pg_namespace WHERE nspname = $1",
                          Params(kPlainTimeSeriesSchema));
  if (!plain) return Fail(Wrapf(plain.error(), "db: health check: {}", plain.error().Message()));
  if (plain->size() > 0) return Ok();
  return Fail(Error::New("db: timescaledb extension not installed in this database"));
}

namespace {

// A failed procedure call, named.
Error CallError(std::string_view procedure, const Error& e) {
  return Wrapf(e, "db: call {}: {}", Quote(procedure), e.Message());
}

}  // namespace

StatusOr<Rows> DB::CallRows(const Context& ctx, std::string_view procedure,
                            const std::vector<Param>& args) {
  auto r =
      pool_->QueryPrepared(ctx, CallStatement(procedure, static_cast<int>(args.size())), args);
  if (!r) return Fail(CallError(procedure, r.error()));
  return r;
}

StatusOr<Rows> DB::CallRowsBinary(const Context& ctx, std::string_view procedure,
                                  const std::vector<Param>& args) {
  auto r = pool_->QueryBinaryPrepared(
      ctx, CallStatement(procedure, static_cast<int>(args.size())), args);
  if (!r) return Fail(CallError(procedure, r.error()));
  return r;
}

std::vector<StatusOr<Rows>> DB::CallRowsBinaryInTurn(const Context& ctx,
                                                     const std::vector<BinaryCall>& calls) {
  std::vector<StatusOr<Rows>> out;
  if (calls.empty()) return out;
  auto conn = pool_->Acquire(ctx);
  if (!conn) {
    out.push_back(Fail(CallError(calls.front().procedure, conn.error())));
    return out;
  }
  for (const auto& c : calls) {
    auto r = conn->QueryBinaryPrepared(
        ctx, CallStatement(c.procedure, static_cast<int>(c.args.size())), c.args);
    if (!r) {
      out.push_back(Fail(CallError(c.procedure, r.error())));
      break;
    }
    out.push_back(std::move(r));
  }
  return out;
}

OneRow DB::CallOne(const Context& ctx, std::string_view procedure,
                   const std::vector<Param>& args) {
  return OneRow(
      pool_->QueryPrepared(ctx, CallStatement(procedure, static_cast<int>(args.size())), args));
}

}  // namespace bc::db
