// The store handle: the one object through which programs reach PostgreSQL.
//
// Store operations are calls of stored procedures whose first column is a
// result code; MapCode turns a code into one of the sentinel errors below,
// which callers test by identity through any wrapping ("DeviceGet: db:
// record not found" Is ErrNotFound()).
//
// Thread-safety: DB is safe for concurrent use; each call leases its own
// connection from the pool.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/pg.h"

namespace bc::db {

// Sentinel errors of the store (result codes 1001, 1002, 1003, 1004, 9999).
const Error& ErrNotFound();       // "db: record not found"
const Error& ErrDuplicate();      // "db: duplicate record"
const Error& ErrInvalidInput();   // "db: invalid input"
const Error& ErrInvalidState();   // "db: invalid state"
const Error& ErrNotAuthorized();  // "db: not authorized"

// The error of a procedure's result code; nullopt for 0.
std::optional<Error> MapCode(int code);

// "" for 0, else "$1,$2,...,$n".
std::string BuildPlaceholders(int n);

// "SELECT * FROM \"name\"($1,...)".
std::string CallStatement(std::string_view procedure, int nargs);

// The schema that holds the plain-PostgreSQL time-series layer, used when the
// TimescaleDB extension is not available.
inline constexpr const char* kPlainTimeSeriesSchema = "brindlecot_ts";

// The single row of a one-row procedure call. A failure of the call shows
// when the row is read; no row at all reads as ErrNoRows().
class OneRow {
 public:
  OneRow(StatusOr<Rows> rows) : rows_(std::move(rows)) {}
  template <typename... Out>
  Status Scan(Out&... out) const {
    if (!rows_) return Fail(rows_.error());
    if (rows_->size() == 0) return Fail(ErrNoRows());
    return db::Scan(Row(*rows_, 0), out...);
  }

 private:
  StatusOr<Rows> rows_;
};

class DB {
 public:
  // Parses the connection text (URL or key-value; pool_* settings configure
  // the pool), creates the pool and pings the database once.
  // Failures: "db: parse config: %w", "db: create pool: %w", "db: ping: %w".
  static StatusOr<std::unique_ptr<DB>> New(const Context& ctx, std::string_view connstr);

  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Creates pgcrypto, then timescaledb. When the server does not offer
  // timescaledb at all, logs that the plain-PostgreSQL time-series layer is
  // in use and succeeds.
  Status EnsureExtensions(const Context& ctx);

  // Healthy when the timescaledb extension or the plain time-series layer is
  // present. Asked on a connection of its own, apart from the pool, so that
  // it answers while every pooled connection is held (stuck handlers, a
  // long lock); calls made while one is under way share its answer. Each
  // caller waits at most until its context ends.
  Status Health(const Context& ctx);

  void Close();
  Pool& pool() { return *pool_; }

  // Runs a procedure as a query and gives its rows, or "db: call %q: %w".
  StatusOr<Rows> CallRows(const Context& ctx, std::string_view procedure,
                          const std::vector<Param>& args);
  template <typename... Args>
  StatusOr<Rows> Call(const Context& ctx, std::string_view procedure, const Args&... args) {
    return CallRows(ctx, procedure, Params(args...));
  }

  // CallRows with the rows in binary form (Pool::QueryBinary), for list
  // reads of many rows: the same statement, rows and errors.
  StatusOr<Rows> CallRowsBinary(const Context& ctx, std::string_view procedure,
                                const std::vector<Param>& args);

  // Procedure calls run back to back on one pooled connection, each as
  // CallRowsBinary runs it, for reads that belong together: one wait for a
  // connection instead of one per call, and the connection goes back before
  // the caller decodes any rows. Gives each call's rows or error in order,
  // ending with the first that fails (later calls are not made).
  struct BinaryCall {
    std::string_view procedure;
    std::vector<Param> args;
  };
  std::vector<StatusOr<Rows>> CallRowsBinaryInTurn(const Context& ctx,
                                                   const std::vector<BinaryCall>& calls);

  // Runs a procedure expected to give one row.
  OneRow CallOne(const Context& ctx, std::string_view procedure, const std::vector<Param>& args);

  // True when the TimescaleDB extension is installed in this database.
  StatusOr<bool> HasTimescale(const Context& ctx);

 private:
  explicit DB(std::unique_ptr<Pool> pool);
  // One health check on `pool`.
  static Status CheckHealth(const Context& ctx, Pool& pool);

  std::unique_ptr<Pool> pool_;
  // The health check's own connection and the check under way.
  struct HealthProbe;
  std::unique_ptr<HealthProbe> probe_;
};

// The one-row form of a store operation: reads the code and the further
// columns, wraps a read failure or a non-zero code with the operation's name.
template <typename... Out>
Status ReadOne(std::string_view op, const OneRow& row, int& code, Out&... out) {
  auto st = row.Scan(code, out...);
  if (!st) return Fail(Error::Wrap(op, st.error()));
  if (auto e = MapCode(code)) return Fail(Error::Wrap(op, *e));
  return Ok();
}

// The list form of a store operation. `read` scans one row into a record and
// gives Status; `is_null_id` tells whether the row's id column is NULL (such
// rows are skipped). The code is column 0.
template <typename T, typename ReadFn>
StatusOr<std::vector<T>> ReadList(std::string_view op, StatusOr<Rows> rows, int id_col,
                                  ReadFn&& read) {
  if (!rows) return Fail(Error::Wrap(op, rows.error()));
  // Records are read in place: growing the list record by record moved
  // every record again at each doubling and touched fresh memory each time,
  // which cost more than reading the rows.
  std::vector<T> out;
  out.reserve(static_cast<size_t>(rows->size()));
  for (int i = 0; i < rows->size(); ++i) {
    Row row(*rows, i);
    int code = 0;
    if (auto st = ScanColumn(row, 0, code); !st) {
      return Fail(Error::Wrap(std::string(op) + " scan", st.error()));
    }
    if (auto e = MapCode(code)) return Fail(Error::Wrap(op, *e));
    if (id_col >= 0 && row.IsNull(id_col)) continue;
    T& rec = out.emplace_back();
    if (auto st = read(row, rec); !st) {
      return Fail(Error::Wrap(std::string(op) + " scan", st.error()));
    }
  }
  return out;
}

// The list form of a plain statement (no result code): `read` scans one row
// into a record and gives Status. A failed statement gives "<op>: %w", a
// row that does not read "<op> scan: %w".
template <typename T, typename ReadFn>
StatusOr<std::vector<T>> ReadRows(std::string_view op, StatusOr<Rows> rows, ReadFn&& read) {
  if (!rows) return Fail(Error::Wrap(op, rows.error()));
  std::vector<T> out;
  out.reserve(rows->size());
  for (int i = 0; i < rows->size(); ++i) {
    T rec{};
    if (auto st = read(Row(*rows, i), rec); !st) {
      return Fail(Error::Wrap(std::string(op) + " scan", st.error()));
    }
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace bc::db
