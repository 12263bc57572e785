// A thin layer over libpq: a bounded connection pool, cancellable queries and
// typed reading of text-format results.
//
// Every blocking call takes a Context; a query whose context ends is cancelled
// on the server and its connection is discarded if it cannot be brought back
// to a clean state. A connection is never handed out twice; a broken one is
// never returned to the pool.
//
// Each new connection works in UTC and, on PostgreSQL 14 and later, has the
// server check every second (client_connection_check_interval) that the
// program is still connected while a statement runs, so that the statements
// of a program that died end with it instead of committing later.
//
// Thread-safety: Pool is safe for concurrent use. A Conn lease, Rows and Row
// belong to one thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

struct pg_conn;
struct pg_result;

namespace bc::db {

// The client's "no rows in result set" error of a one-row read.
const Error& ErrNoRows();

// One bound parameter in text form; nullopt binds NULL.
using Param = std::optional<std::string>;

// Conversions of C++ values into bound parameters.
Param ToParam(std::nullopt_t);
Param ToParam(const std::string& s);
Param ToParam(std::string_view s);
Param ToParam(const char* s);
Param ToParam(bool b);
Param ToParam(int v);
Param ToParam(long v);
Param ToParam(long long v);
Param ToParam(unsigned v);
Param ToParam(unsigned long v);
Param ToParam(double v);
Param ToParam(const Time& t);
Param ToParam(const RawJson& j);  // empty raw JSON binds NULL
Param ToParam(const std::vector<std::string>& list);  // text[] literal
template <typename T>
Param ToParam(const std::optional<T>& v) {
  return v ? ToParam(*v) : Param{};
}

template <typename... Args>
std::vector<Param> Params(const Args&... args) {
  return std::vector<Param>{ToParam(args)...};
}

// A complete query result. Move-only; frees the libpq result.
class Rows {
 public:
  Rows() = default;
  explicit Rows(pg_result* r);
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows();

  int size() const;  // number of rows
  int columns() const;
  bool IsNull(int row, int col) const;
  std::string_view Value(int row, int col) const;  // "" for NULL
  std::string ColumnName(int col) const;
  // The column's type OID and whether its values are in binary form.
  unsigned ColumnType(int col) const;
  bool IsBinary(int col) const;
  // Number of rows a command touched ("UPDATE 3" gives 3).
  int64_t Affected() const;

 private:
  pg_result* res_ = nullptr;
};

// A view of one row of a Rows, read column by column with Scan.
class Row {
 public:
  Row(const Rows& rows, int index) : rows_(&rows), index_(index) {}
  bool IsNull(int col) const { return rows_->IsNull(index_, col); }
  std::string_view Value(int col) const { return rows_->Value(index_, col); }
  int columns() const { return rows_->columns(); }
  const Rows& rows() const { return *rows_; }

 private:
  const Rows* rows_;
  int index_;
};

// Reads one column into a typed holder. A NULL into a holder that is not an
// optional is an error, as is text that does not parse as the type.
Status ScanColumn(const Row& row, int col, std::string& out);
Status ScanColumn(const Row& row, int col, int& out);
Status ScanColumn(const Row& row, int col, int64_t& out);
Status ScanColumn(const Row& row, int col, double& out);
Status ScanColumn(const Row& row, int col, bool& out);
Status ScanColumn(const Row& row, int col, Time& out);
Status ScanColumn(const Row& row, int col, RawJson& out);  // NULL gives empty
Status ScanColumn(const Row& row, int col, std::vector<std::string>& out);  // text[]
template <typename T>
Status ScanColumn(const Row& row, int col, std::optional<T>& out) {
  if (row.IsNull(col)) {
    out.reset();
    return Ok();
  }
  T v{};
  auto st = ScanColumn(row, col, v);
  if (!st) return st;
  out = std::move(v);
  return Ok();
}

// Columns of a result asked for in binary form (QueryBinary), each read from
// the type it must have; a NULL, another type or a text result is an error.
// They give what ScanColumn gives for the text form of the same value, with
// the same errors for NULL and for instants ScanColumn refuses (infinity,
// before year 1): an int4 into int, a uuid into its canonical lower-case
// text, a timestamptz into an instant in UTC. Text columns (text, varchar)
// are read with Value as in the text form.
Status ScanBinaryInt(const Row& row, int col, int& out);
Status ScanBinaryUUID(const Row& row, int col, std::string& out);
Status ScanBinaryTime(const Row& row, int col, Time& out);
// An int8 into int64_t, a bool, a float8 into double (NaN and the infinities
// included), a jsonb into its text (what the text form gives).
Status ScanBinaryInt64(const Row& row, int col, int64_t& out);
Status ScanBinaryBool(const Row& row, int col, bool& out);
Status ScanBinaryDouble(const Row& row, int col, double& out);
Status ScanBinaryJson(const Row& row, int col, RawJson& out);
// Whether the column is binary of the given type (text columns: text, varchar).
bool IsBinaryText(const Row& row, int col);
// A text column into `out`, assigned in place so that a reused string keeps
// its storage: NULL gives "" (or an absent optional). An id column (uuid)
// into an optional: NULL gives none.
Status ScanBinaryText(const Row& row, int col, std::string& out);
Status ScanBinaryText(const Row& row, int col, std::optional<std::string>& out);
Status ScanBinaryOptionalUUID(const Row& row, int col, std::optional<std::string>& out);

// A one-dimensional array parameter in PostgreSQL's binary form, for a
// parameter sent with format code 1 (QueryPrepared's formats): elements are
// written in order, each in its type's binary layout. The server reads it
// without parsing text, which for large arrays of ids and instants costs
// much less than the text form ("{...}").
class BinaryArray {
 public:
  // Element types by OID.
  static constexpr uint32_t kText = 25, kFloat8 = 701, kTimestamptz = 1184, kUUID = 2950;
  explicit BinaryArray(uint32_t element_type);
  void Null();
  void Text(std::string_view s);
  // False, writing nothing, for a text that is no UUID.
  bool UUID(std::string_view s);
  void Float8(double v);
  // The instant as the server reads its RFC 3339 text: microseconds, the
  // fraction of a second rounded as the server rounds it. Only for an instant
  // that TimeFits.
  void Timestamptz(const Time& t);
  // The value Timestamptz writes: microseconds since 2000-01-01 UTC.
  static int64_t TimestamptzMicros(const Time& t);
  // Whether an instant, both in UTC and in its own zone, lies between the
  // years 1 and 9999, where its binary and text forms are the same value.
  static bool TimeFits(const Time& t);
  std::string Take();

 private:
  void Length(int32_t n);
  std::string out_;
  int32_t count_ = 0;
  bool has_null_ = false;
};

// Reads columns 0.. into the holders in order; fewer holders than columns is
// fine, more is an error.
template <typename... Out>
Status Scan(const Row& row, Out&... out) {
  if (static_cast<int>(sizeof...(Out)) > row.columns()) {
    return Fail(Errorf("scan: {} destinations for {} columns", sizeof...(Out), row.columns()));
  }
  int col = 0;
  Status st = Ok();
  ((st ? (st = ScanColumn(row, col++, out), 0) : 0), ...);
  return st;
}

// The server-side name of a prepared statement: "bc_" and a hash of its
// text, so that one name always means one text, whichever client prepared
// it (a pooler between client and server may hand a session's statements
// to other clients).
std::string PreparedStatementName(std::string_view sql);

class Pool;

// A pooled connection, leased for one caller. Returns itself to the pool on
// destruction, unless marked broken or left inside a transaction.
class Conn {
 public:
  Conn() = default;
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Runs one statement with bound parameters (extended protocol).
  StatusOr<Rows> Query(const Context& ctx, std::string_view sql,
                       const std::vector<Param>& params = {});
  // The same with the result in binary form: the server sends each value in
  // its type's binary layout instead of writing it as text (much cheaper at
  // both ends for ids and instants). Read with the ScanBinary functions.
  StatusOr<Rows> QueryBinary(const Context& ctx, std::string_view sql,
                             const std::vector<Param>& params = {});
  // Query and QueryBinary for a statement that runs often: prepared once on
  // each connection (under PreparedStatementName) and then only bound and
  // run, so the server parses and plans it once per connection rather than
  // on every call. Same results and errors. For fixed texts whose plan does
  // not depend on the values bound (procedure calls, look-ups by a unique
  // key): after a few runs the server may keep one plan for all.
  // `formats` gives each parameter's form (0 text, 1 binary, as a
  // BinaryArray writes it); empty, all are text.
  StatusOr<Rows> QueryPrepared(const Context& ctx, std::string_view sql,
                               const std::vector<Param>& params = {},
                               const std::vector<int>& formats = {});
  StatusOr<Rows> QueryBinaryPrepared(const Context& ctx, std::string_view sql,
                                     const std::vector<Param>& params = {});
  // Runs one statement without parameters (simple protocol); the statement
  // may be empty or a comment only.
  StatusOr<Rows> Exec(const Context& ctx, std::string_view sql);

  void MarkBroken() { broken_ = true; }
  explicit operator bool() const { return conn_ != nullptr; }
  pg_conn* raw() const { return conn_; }

 private:
  friend class Pool;
  Conn(Pool* pool, pg_conn* c, std::chrono::steady_clock::time_point born)
      : pool_(pool), conn_(c), born_(born) {}
  StatusOr<Rows> Run(const Context& ctx, std::string_view sql, const std::vector<Param>* params,
                     bool binary = false, bool prepared = false,
                     const std::vector<int>* formats = nullptr);
  // Waits for the results of what was sent, the last one kept.
  StatusOr<Rows> Await(const Context& ctx);
  void Release();

  Pool* pool_ = nullptr;
  pg_conn* conn_ = nullptr;
  std::chrono::steady_clock::time_point born_{};
  bool broken_ = false;
};

struct PoolConfig {
  std::string conninfo;  // the connection text without the pool_* settings
  int max_conns = 0;     // 0: max(4, twice the number of CPUs)
  int min_conns = 0;
  std::chrono::seconds max_conn_lifetime{3600};
  std::chrono::seconds max_conn_idle_time{1800};
};

// Splits the pool_* settings (pool_max_conns, pool_min_conns,
// pool_max_conn_lifetime, pool_max_conn_idle_time,
// pool_health_check_period) off a PostgreSQL URL or key-value text.
StatusOr<PoolConfig> ParsePoolConfig(std::string_view connstr);

class Pool {
 public:
  explicit Pool(PoolConfig cfg);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Leases a connection, connecting a new one when none is idle and the
  // pool has room, else waiting for one to come back.
  StatusOr<Conn> Acquire(const Context& ctx);

  // Convenience: lease, run, return.
  StatusOr<Rows> Query(const Context& ctx, std::string_view sql,
                       const std::vector<Param>& params = {});
  StatusOr<Rows> QueryBinary(const Context& ctx, std::string_view sql,
                             const std::vector<Param>& params = {});
  StatusOr<Rows> QueryPrepared(const Context& ctx, std::string_view sql,
                               const std::vector<Param>& params = {},
                               const std::vector<int>& formats = {});
  StatusOr<Rows> QueryBinaryPrepared(const Context& ctx, std::string_view sql,
                                     const std::vector<Param>& params = {});
  StatusOr<Rows> Exec(const Context& ctx, std::string_view sql);

  // Closes idle connections and refuses new leases; leased connections are
  // closed as they come back.
  void Close();

  const PoolConfig& config() const { return cfg_; }

 private:
  friend class Conn;
  StatusOr<pg_conn*> Connect(const Context& ctx);
  void Return(pg_conn* c, std::chrono::steady_clock::time_point born, bool reusable);

  struct Idle {
    pg_conn* conn;
    std::chrono::steady_clock::time_point born;
    std::chrono::steady_clock::time_point idle_since;
  };

  PoolConfig cfg_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Idle> idle_;
  int total_ = 0;  // idle + leased + connecting
  bool closed_ = false;
};

}  // namespace bc::db
