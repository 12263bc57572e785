#include "db/migrate.h"

#include <libpq-fe.h>

#include <algorithm>

#include "base/quote.h"
#include "base/strings.h"

namespace bc::db {

namespace {

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

constexpr size_t kStatementShown = 80;

std::string ShownStatement(std::string_view stmt) {
  if (stmt.size() <= kStatementShown) return std::string(stmt);
  return std::string(stmt.substr(0, kStatementShown)) + "...";
}

// Gives up the run's advisory lock (and its notice level) when the run ends.
// If that fails (a file left an aborted transaction, the context ended),
// the connection is closed instead, which releases the lock with it.
class LockGuard {
 public:
  explicit LockGuard(Conn& conn) : conn_(conn) {}
  ~LockGuard() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
    auto r = conn_.Query(ctx, "SELECT pg_advisory_unlock($1)", Params(kMigrationLockKey));
    if (r) r = conn_.Exec(ctx, "RESET client_min_messages");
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
  for (const auto& piece : SplitStatements(text)) {
    std::string_view stmt = TrimSpace(piece);
    if (stmt.empty()) continue;
    auto r = conn.Exec(ctx, stmt);
    if (!r) {
      return Fail(Wrapf(r.error(), "statement {}: {}", Quote(ShownStatement(stmt)),
                        r.error().Message()));
    }
  }
  return Ok();
}

Status RunMigrations(const Context& ctx, Pool& pool, const FileTree& files) {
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
    if (auto st = ExecNoTx(ctx, *conn, *text); !st) {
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
