#include "db/migrate.h"

#include <libpq-fe.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "db/lock_wait.h"

namespace bc::db {

namespace {

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

constexpr size_t kStatementShown = 80;

std::string ShownStatement(std::string_view stmt) {
  if (stmt.size() <= kStatementShown) return std::string(stmt);
  return std::string(stmt.substr(0, kStatementShown)) + "...";
}

Error StatementError(std::string_view stmt, const Error& cause) {
  return Wrapf(cause, "statement {}: {}", Quote(ShownStatement(stmt)), cause.Message());
}

// How often a statement that keeps waiting for its locks is logged again.
constexpr auto kWaitLogEvery = std::chrono::seconds(30);

// The session setting through which a file learns how long it may wait for
// a view's lock (see MigrateOptions).
constexpr std::string_view kViewLockTimeoutSetting = "brindlecot.view_lock_timeout";

bool InTransaction(const Conn& conn) { return PQtransactionStatus(conn.raw()) != PQTRANS_IDLE; }

// The waits of one file's statements for their locks: how long each try
// may wait (doubled after every try that ran out, up to the caps), the
// pause between tries and the log lines. One waiting statement at a time.
class LockWaits {
 public:
  explicit LockWaits(const MigrateOptions& opts) : opts_(opts) {}

  // The file whose statements wait now, named in the log lines.
  void SetFile(std::string_view name) {
    name_ = name;
    failed_ = 0;
  }

  // Sets the waits of the next try on `conn`, outside a transaction (a
  // setting made inside one would go with its rollback).
  Status Apply(const Context& ctx, Conn& conn) {
    const auto table = Grown(opts_.lock_timeout, opts_.max_lock_timeout);
    const auto view = Grown(opts_.view_lock_timeout, opts_.max_view_lock_timeout);
    if (table == table_set_ && view == view_set_) return Ok();
    auto r = conn.Query(ctx, "SELECT set_config('lock_timeout', $1, false), set_config($2, $3, false)",
                        Params(Setting(table), std::string(kViewLockTimeoutSetting), Setting(view)));
    if (!r) return Fail(r.error());
    table_set_ = table;
    view_set_ = view;
    return Ok();
  }

  // After a try whose wait for a lock ended without it (and whose
  // transaction is rolled back): logs, pauses, and makes the next try wait
  // longer. Fails with the context's error when it ends meanwhile.
  Status GiveWay(const Context& ctx, std::chrono::steady_clock::time_point try_started) {
    const auto now = std::chrono::steady_clock::now();
    if (failed_++ == 0) waiting_since_ = try_started;
    if (failed_ == 1 || now - logged_at_ >= kWaitLogEvery) {
      logged_at_ = now;
      Logf("migrate: {}: waiting for locks that other sessions hold ({} {} in {}); trying again "
           "every {}",
           name_, failed_, failed_ == 1 ? "try" : "tries", FormatDuration(Since(waiting_since_)),
           FormatDuration(opts_.retry_wait));
    }
    if (!ctx.SleepFor(opts_.retry_wait)) return Fail(*ctx.Err());
    return Ok();
  }

  // After the try that got its locks: the waits start short again.
  void GotThrough() {
    if (failed_ == 0) return;
    Logf("migrate: {}: got its locks at try {} after {}", name_, failed_ + 1,
         FormatDuration(Since(waiting_since_)));
    failed_ = 0;
  }

 private:
  static std::chrono::milliseconds Since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t);
  }
  static std::string Setting(std::chrono::milliseconds d) {
    return fmt::format("{}ms", std::max<int64_t>(1, d.count()));  // 0 would mean no limit
  }
  // `first`, doubled once per failed try, at most `cap` (and never below
  // `first`).
  std::chrono::milliseconds Grown(std::chrono::milliseconds first,
                                  std::chrono::milliseconds cap) const {
    auto d = first;
    for (int i = 0; i < failed_ && d < cap; ++i) d *= 2;
    return std::max(first, std::min(d, cap));
  }

  const MigrateOptions& opts_;
  std::string_view name_;
  int failed_ = 0;  // tries that ran out, of the statement waiting now
  std::chrono::steady_clock::time_point waiting_since_, logged_at_;
  std::chrono::milliseconds table_set_{-1}, view_set_{-1};
};

// Runs `attempt` (a statement outside any transaction) until it gets its
// locks: a try whose lock wait ends without them gives way and is made
// again.
template <class Attempt>
auto WithLockWaits(const Context& ctx, Conn& conn, LockWaits& waits, Attempt attempt)
    -> decltype(attempt()) {
  for (;;) {
    if (auto st = waits.Apply(ctx, conn); !st) return Fail(st.error());
    const auto started = std::chrono::steady_clock::now();
    auto r = attempt();
    if (r) {
      waits.GotThrough();
      return r;
    }
    if (!IsLockWaitEnded(r.error())) return r;
    if (auto st = waits.GiveWay(ctx, started); !st) return Fail(st.error());
  }
}

// ExecNoTx; with `waits`, a statement whose wait for a lock ran out (or
// was ended to break a deadlock) is tried again after a pause, from the
// file's BEGIN when it ran inside the file's own transaction (which the
// failure has rolled back).
Status ExecStatements(const Context& ctx, Conn& conn, std::string_view text, LockWaits* waits) {
  const std::vector<std::string> pieces = SplitStatements(text);
  std::vector<std::string_view> stmts;
  for (const auto& piece : pieces) {
    std::string_view stmt = TrimSpace(piece);
    if (!stmt.empty()) stmts.push_back(stmt);
  }
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t tx_from = kNone;  // the statement that opened the file's transaction
  size_t waiting = kNone;  // the statement whose lock wait ran out last
  for (size_t i = 0; i < stmts.size();) {
    const bool in_tx = InTransaction(conn);
    if (waits != nullptr && !in_tx) {
      if (auto st = waits->Apply(ctx, conn); !st) return Fail(StatementError(stmts[i], st.error()));
    }
    const auto started = std::chrono::steady_clock::now();
    auto r = conn.Exec(ctx, stmts[i]);
    if (r) {
      if (!in_tx && InTransaction(conn)) tx_from = i;
      if (i == waiting) {
        waits->GotThrough();
        waiting = kNone;
      }
      ++i;
      continue;
    }
    if (waits == nullptr || !IsLockWaitEnded(r.error()) || (in_tx && tx_from == kNone)) {
      return Fail(StatementError(stmts[i], r.error()));
    }
    // Nothing of the statement stays, nor of the file's transaction.
    if (InTransaction(conn)) {
      if (auto rb = conn.Exec(ctx, "ROLLBACK"); !rb) {
        return Fail(StatementError(stmts[i], rb.error()));
      }
    }
    waiting = i;
    if (auto st = waits->GiveWay(ctx, started); !st) return Fail(StatementError(stmts[i], st.error()));
    if (in_tx) i = tx_from;
  }
  return Ok();
}

// Gives up the run's advisory lock (and its notice level and lock timeout)
// when the run ends.
// If that fails (a file left an aborted transaction, the context ended),
// the connection is closed instead, which releases the lock with it.
class LockGuard {
 public:
  explicit LockGuard(Conn& conn) : conn_(conn) {}
  ~LockGuard() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
    auto r = conn_.Query(ctx, "SELECT pg_advisory_unlock($1)", Params(kMigrationLockKey));
    if (r) r = conn_.Exec(ctx, "RESET client_min_messages");
    if (r) r = conn_.Exec(ctx, "RESET lock_timeout");
    if (r) r = conn_.Exec(ctx, "RESET " + std::string(kViewLockTimeoutSetting));
    cancel();
    if (!r) conn_.MarkBroken();
  }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  Conn& conn_;
};

}  // namespace

std::string_view DollarTagAt(std::string_view text, size_t pos) {
  if (pos >= text.size() || text[pos] != '$') return {};
  for (size_t i = pos + 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '$') return text.substr(pos, i - pos + 1);
    if (IsAsciiLetter(c) || c == '_') continue;
    if (IsDigit(c) && i != pos + 1) continue;
    return {};
  }
  return {};
}

std::vector<std::string> SplitStatements(std::string_view text) {
  std::vector<std::string> out;
  std::string buf;
  size_t i = 0;
  const size_t n = text.size();
  // Copies text[i, end) into the buffer and moves past it; end npos means
  // the rest of the text.
  auto copy_to = [&](size_t end) {
    if (end == std::string_view::npos || end > n) end = n;
    buf.append(text.substr(i, end - i));
    i = end;
  };
  while (i < n) {
    char c = text[i];
    if (c == '-' && i + 1 < n && text[i + 1] == '-') {
      size_t nl = text.find('\n', i);
      copy_to(nl == std::string_view::npos ? n : nl + 1);
      continue;
    }
    if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      size_t close = text.find("*/", i + 2);
      copy_to(close == std::string_view::npos ? n : close + 2);
      continue;
    }
    if (c == '\'') {
      buf.push_back(c);
      ++i;
      while (i < n) {
        if (text[i] == '\'') {
          if (i + 1 < n && text[i + 1] == '\'') {
            buf.append("''");
            i += 2;
            continue;
          }
          buf.push_back('\'');
          ++i;
          break;
        }
        buf.push_back(text[i++]);
      }
      continue;
    }
    if (c == '$') {
      std::string_view tag = DollarTagAt(text, i);
      if (!tag.empty()) {
        size_t close = text.find(tag, i + tag.size());
        copy_to(close == std::string_view::npos ? n : close + tag.size());
        continue;
      }
    }
    if (c == ';') {
      out.push_back(std::move(buf));
      buf.clear();
      ++i;
      continue;
    }
    buf.push_back(c);
    ++i;
  }
  std::string_view rest = TrimSpace(buf);
  if (!rest.empty()) out.emplace_back(rest);
  return out;
}

Status ExecNoTx(const Context& ctx, Conn& conn, std::string_view text) {
  return ExecStatements(ctx, conn, text, nullptr);
}

Status RunMigrations(const Context& ctx, Pool& pool, const FileTree& files,
                     const MigrateOptions& opts) {
  auto conn = pool.Acquire(ctx);
  if (!conn) {
    return Fail(Wrapf(conn.error(), "migrate: acquire conn: {}", conn.error().Message()));
  }
  // One run at a time across every control server of this database. The
  // wait for another server's run is logged once.
  auto got = conn->Query(ctx, "SELECT pg_try_advisory_lock($1)", Params(kMigrationLockKey));
  if (got && got->Value(0, 0) != "t") {
    LogLine("migrate: waiting for another server's migration run to end");
    got = conn->Query(ctx, "SELECT pg_advisory_lock($1)", Params(kMigrationLockKey));
  }
  if (!got) {
    conn->MarkBroken();
    return Fail(Wrapf(got.error(), "migrate: lock: {}", got.error().Message()));
  }
  LockGuard unlock(*conn);
  // The files' "already exists, skipping" notices are expected on re-runs;
  // only warnings and errors are of interest.
  if (auto r = conn->Exec(ctx, "SET client_min_messages = warning"); !r) {
    return Fail(Wrapf(r.error(), "migrate: set client_min_messages: {}", r.error().Message()));
  }

  // Not bounded by a lock timeout (none is set yet): it takes no lock on an
  // existing table.
  if (auto r = conn->Exec(ctx,
                          "CREATE TABLE IF NOT EXISTS schema_migrations ("
                          "filename TEXT PRIMARY KEY, "
                          "applied_at TIMESTAMPTZ DEFAULT now())");
      !r) {
    return Fail(Wrapf(r.error(), "migrate: create schema_migrations: {}", r.error().Message()));
  }

  auto entries = files.ReadDir(".");
  if (!entries) {
    return Fail(Wrapf(entries.error(), "migrate: read dir: {}", entries.error().Message()));
  }
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    if (e.is_dir || !e.name.ends_with(".sql")) continue;
    names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());

  // From here on every statement waits for its locks as `waits` says,
  // the look-ups and records of schema_migrations as well.
  LockWaits waits(opts);
  for (const auto& name : names) {
    waits.SetFile(name);
    auto seen = WithLockWaits(ctx, *conn, waits, [&] {
      return conn->Query(ctx, "SELECT EXISTS(SELECT 1 FROM schema_migrations WHERE filename = $1)",
                         Params(name));
    });
    bool applied = false;
    if (seen) {
      if (seen->size() == 0) {
        seen = Fail(ErrNoRows());
      } else if (auto st = Scan(Row(*seen, 0), applied); !st) {
        seen = Fail(st.error());
      }
    }
    if (!seen) {
      return Fail(Wrapf(seen.error(), "migrate: check {}: {}", name, seen.error().Message()));
    }
    if (applied) continue;

    auto text = files.ReadFile(name);
    if (!text) {
      return Fail(Wrapf(text.error(), "migrate: read {}: {}", name, text.error().Message()));
    }
    if (auto st = ExecStatements(ctx, *conn, *text, &waits); !st) {
      return Fail(Wrapf(st.error(), "migrate: apply {}: {}", name, st.error().Message()));
    }
    // A file that opens a transaction must close it; otherwise its work and
    // the record below would be rolled back when the connection goes away.
    if (PQtransactionStatus(conn->raw()) != PQTRANS_IDLE) {
      auto e = Error::New("file left its transaction open (BEGIN without COMMIT)");
      return Fail(Wrapf(e, "migrate: apply {}: {}", name, e.Message()));
    }
    auto recorded = WithLockWaits(ctx, *conn, waits, [&] {
      return conn->Query(ctx, "INSERT INTO schema_migrations (filename) VALUES ($1)", Params(name));
    });
    if (!recorded) {
      return Fail(Wrapf(recorded.error(), "migrate: record {}: {}", name, recorded.error().Message()));
    }
  }
  return Ok();
}

}  // namespace bc::db
