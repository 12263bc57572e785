#include "db/migrate.h"

#include <libpq-fe.h>

#include <algorithm>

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

// Trying again the statements whose lock waits ran out: how, and for which
// file (in the log line).
struct LockRetry {
  const MigrateOptions& opts;
  std::string_view name;
};

bool InTransaction(const Conn& conn) { return PQtransactionStatus(conn.raw()) != PQTRANS_IDLE; }

// ExecNoTx; with `retry`, a statement whose wait for a lock ran out (or
// was ended to break a deadlock) is tried again after a pause, from the
// file's BEGIN when it ran inside the file's own transaction (which the
// failure has rolled back).
Status ExecStatements(const Context& ctx, Conn& conn, std::string_view text,
                      const LockRetry* retry) {
  const std::vector<std::string> pieces = SplitStatements(text);
  std::vector<std::string_view> stmts;
  for (const auto& piece : pieces) {
    std::string_view stmt = TrimSpace(piece);
    if (!stmt.empty()) stmts.push_back(stmt);
  }
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t tx_from = kNone;  // the statement that opened the file's transaction
  int tries = 0;           // of the statement waiting now
  std::chrono::steady_clock::time_point waiting_since, logged_at;
  for (size_t i = 0; i < stmts.size();) {
    const bool in_tx = InTransaction(conn);
    const auto started = std::chrono::steady_clock::now();
    auto r = conn.Exec(ctx, stmts[i]);
    if (r) {
      if (!in_tx && InTransaction(conn)) tx_from = i;
      tries = 0;
      ++i;
      continue;
    }
    if (retry == nullptr || !IsLockWaitEnded(r.error()) || (in_tx && tx_from == kNone)) {
      return Fail(StatementError(stmts[i], r.error()));
    }
    // Nothing of the statement stays, nor of the file's transaction.
    if (InTransaction(conn)) {
      if (auto rb = conn.Exec(ctx, "ROLLBACK"); !rb) {
        return Fail(StatementError(stmts[i], rb.error()));
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (tries++ == 0) waiting_since = started;
    if (tries == 1 || now - logged_at >= kWaitLogEvery) {
      logged_at = now;
      const auto waited =
          std::chrono::duration_cast<std::chrono::milliseconds>(now - waiting_since);
      Logf("migrate: {}: waiting for locks that other sessions hold ({} {} in {}); trying again "
           "every {}",
           retry->name, tries, tries == 1 ? "try" : "tries", FormatDuration(waited),
           FormatDuration(retry->opts.retry_wait));
    }
    if (!ctx.SleepFor(retry->opts.retry_wait)) return Fail(StatementError(stmts[i], *ctx.Err()));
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
  // One run at a time across every control server of this database.
  if (auto r = conn->Query(ctx, "SELECT pg_advisory_lock($1)", Params(kMigrationLockKey)); !r) {
    conn->MarkBroken();
    return Fail(Wrapf(r.error(), "migrate: lock: {}", r.error().Message()));
  }
  LockGuard unlock(*conn);
  // The files' "already exists, skipping" notices are expected on re-runs;
  // only warnings and errors are of interest.
  if (auto r = conn->Exec(ctx, "SET client_min_messages = warning"); !r) {
    return Fail(Wrapf(r.error(), "migrate: set client_min_messages: {}", r.error().Message()));
  }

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

  // Set only now: the wait for the run's lock above is not bounded.
  if (auto st = SetLockTimeout(ctx, *conn, opts.lock_timeout, false); !st) {
    return Fail(Wrapf(st.error(), "migrate: set lock_timeout: {}", st.error().Message()));
  }
  for (const auto& name : names) {
    auto seen = conn->Query(ctx,
                            "SELECT EXISTS(SELECT 1 FROM schema_migrations WHERE filename = $1)",
                            Params(name));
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
    const LockRetry retry{opts, name};
    if (auto st = ExecStatements(ctx, *conn, *text, &retry); !st) {
      return Fail(Wrapf(st.error(), "migrate: apply {}: {}", name, st.error().Message()));
    }
    // A file that opens a transaction must close it; otherwise its work and
    // the record below would be rolled back when the connection goes away.
    if (PQtransactionStatus(conn->raw()) != PQTRANS_IDLE) {
      auto e = Error::New("file left its transaction open (BEGIN without COMMIT)");
      return Fail(Wrapf(e, "migrate: apply {}: {}", name, e.Message()));
    }
    if (auto r = conn->Query(ctx, "INSERT INTO schema_migrations (filename) VALUES ($1)",
                             Params(name));
        !r) {
      return Fail(Wrapf(r.error(), "migrate: record {}: {}", name, r.error().Message()));
    }
  }
  return Ok();
}

}  // namespace bc::db
