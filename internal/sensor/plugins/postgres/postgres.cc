#include "sensor/plugins/postgres/postgres.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "net/netio.h"
#include "sensor/plugins/common/numbers.h"
#include "sensor/plugins/common/params.h"

namespace bc::plugins::postgres {

namespace {

using Clock = std::chrono::steady_clock;

// A path that can never name a file (a component below /dev/null), so libpq
// finds no password file whatever the environment or the connection string
// say.
constexpr char kNoPassFile[] = "/dev/null/no-passfile";

// Type oids whose text the check reads as a number.
constexpr Oid kInt8 = 20;
constexpr Oid kFloat8 = 701;
constexpr Oid kTextTypes[] = {25 /* text */, 1043 /* varchar */, 1042 /* bpchar */, 19 /* name */};

struct ConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using ConnPtr = std::unique_ptr<PGconn, ConnDeleter>;

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

struct OptionsDeleter {
  void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};

double MillisSince(Clock::time_point start) {
  return Millis(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

// libpq's messages span lines ("...failed: Connection refused\n\tIs the
// server running..."); a result message is one line.
std::string OneLine(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : TrimSpace(s)) {
    if (c == '\n' || c == '\r' || c == '\t') {
      space = true;
      continue;
    }
    if (space && !out.empty() && out.back() != ' ') out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// "ERROR: division by zero (SQLSTATE 22012)".
Error ResultError(const PGresult* res, PGconn* conn) {
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  if (primary && severity && state) return Errorf("{}: {} (SQLSTATE {})", severity, primary, state);
  std::string text = OneLine(PQresultErrorMessage(res));
  if (text.empty()) text = OneLine(PQerrorMessage(conn));
  return Error::New(text.empty() ? "query failed" : text);
}

// Parses the connection string and gives the keywords and values that open
// the connection: everything the string sets, with the password file forced
// away. A service name is refused, since it would read the agent's own
// service files. Parse errors are not passed on: libpq quotes pieces of the
// string in them, and messages never carry the connection string.
StatusOr<std::pair<std::vector<std::string>, std::vector<std::string>>> ConnectOptions(
    const std::string& dsn) {
  char* err = nullptr;
  std::unique_ptr<PQconninfoOption, OptionsDeleter> opts(PQconninfoParse(dsn.c_str(), &err));
  if (err) PQfreemem(err);
  if (!opts) return Fail(Error::New("cannot parse the connection string"));
  std::vector<std::string> keys, values;
  for (auto* o = opts.get(); o->keyword; ++o) {
    if (!o->val) continue;
    std::string key = o->keyword;
    if (key == "service") return Fail(Error::New("service definitions are not read"));
    if (key == "passfile") continue;
    keys.push_back(key);
    values.emplace_back(o->val);
  }
  keys.emplace_back("passfile");
  values.emplace_back(kNoPassFile);
  return std::make_pair(std::move(keys), std::move(values));
}

// One connection and the waits on its socket, all bounded by `cancel`.
class Session {
 public:
  explicit Session(const net::CancelFd& cancel) : cancel_(cancel) {}

  Status Connect(const std::string& dsn) {
    auto opts = ConnectOptions(dsn);
    if (!opts) return Fail(opts.error());
    std::vector<const char*> keys, values;
    for (auto& k : opts->first) keys.push_back(k.c_str());
    for (auto& v : opts->second) values.push_back(v.c_str());
    keys.push_back(nullptr);
    values.push_back(nullptr);
    conn_.reset(PQconnectStartParams(keys.data(), values.data(), 0));
    if (!conn_) return Fail(Error::New("out of memory"));
    if (PQstatus(conn_.get()) == CONNECTION_BAD) return Fail(ConnError());
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    for (;;) {
      if (st == PGRES_POLLING_OK) break;
      if (st == PGRES_POLLING_FAILED) return Fail(ConnError());
      short events = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
      if (auto w = net::WaitEvents(cancel_, PQsocket(conn_.get()), events, std::nullopt); !w)
        return Fail(w.error());
      st = PQconnectPoll(conn_.get());
    }
    if (PQsetnonblocking(conn_.get(), 1) != 0) return Fail(ConnError());
    return Ok();
  }

  // Sends what was queued and waits for the next result; nullptr when the
  // command's results are complete.
  StatusOr<ResultPtr> NextResult() {
    if (auto st = Flush(); !st) return Fail(st.error());
    while (PQisBusy(conn_.get())) {
      if (auto w = net::WaitEvents(cancel_, PQsocket(conn_.get()), POLLIN, std::nullopt); !w) {
        CancelQuery();
        return Fail(w.error());
      }
      if (!PQconsumeInput(conn_.get())) return Fail(ConnError());
    }
    return ResultPtr(PQgetResult(conn_.get()));
  }

  // Reads the remaining results of a command; the first error wins.
  Status Drain() {
    std::optional<Error> err;
    for (;;) {
      auto next = NextResult();
      if (!next) return Fail(err ? *err : next.error());
      if (!*next) break;
      if (!err && IsError(next->get())) err = ResultError(next->get(), conn_.get());
    }
    if (err) return Fail(*err);
    return Ok();
  }

  static bool IsError(const PGresult* res) {
    auto s = PQresultStatus(res);
    return s == PGRES_FATAL_ERROR || s == PGRES_BAD_RESPONSE || s == PGRES_NONFATAL_ERROR;
  }

  PGconn* get() { return conn_.get(); }
  Error ConnError() const {
    std::string text = OneLine(PQerrorMessage(conn_.get()));
    return Error::New(text.empty() ? "connection failed" : text);
  }

 private:
  Status Flush() {
    for (;;) {
      int rc = PQflush(conn_.get());
      if (rc == 0) return Ok();
      if (rc < 0) return Fail(ConnError());
      auto w = net::WaitEvents(cancel_, PQsocket(conn_.get()), POLLOUT | POLLIN, std::nullopt);
      if (!w) {
        CancelQuery();
        return Fail(w.error());
      }
      if ((*w & POLLIN) && !PQconsumeInput(conn_.get())) return Fail(ConnError());
    }
  }

  // Asks the server to stop a running statement once the run gave up on it,
  // so that the backend does not keep working for nobody.
  void CancelQuery() {
    if (PGcancel* c = PQgetCancel(conn_.get())) {
      char buf[256];
      PQcancel(c, buf, sizeof buf);
      PQfreeCancel(c);
    }
  }

  const net::CancelFd& cancel_;
  ConnPtr conn_;
};

// The first column's number: bigint, double precision, or a text that reads
// as a floating-point number.
std::optional<double> FirstNumber(const PGresult* res) {
  if (PQntuples(res) < 1 || PQnfields(res) < 1 || PQgetisnull(res, 0, 0)) return std::nullopt;
  Oid type = PQftype(res, 0);
  std::string_view text(PQgetvalue(res, 0, 0), static_cast<size_t>(PQgetlength(res, 0, 0)));
  if (type == kInt8) {
    long long n;
    if (!ParseInt64(text, n)) return std::nullopt;
    return static_cast<double>(n);
  }
  if (type == kFloat8) return ParseFloat(text);
  for (Oid t : kTextTypes) {
    if (type == t) return ParseFloat(text);
  }
  return std::nullopt;
}

sensor::Result Make(std::string status, double value, std::string message) {
  sensor::Result r;
  r.status = std::move(status);
  r.value = value;
  r.unit = "ms";
  r.message = std::move(message);
  return r;
}

class Plugin final : public sensor::Plugin {
 public:
  std::string Name() const override { return "postgres"; }

  StatusOr<sensor::Result> Check(const Context& check_ctx, const std::string& target,
                                 const sensor::Params& params) override {
    std::string dsn = TrimmedText(params, "dsn", "");
    if (dsn.empty()) dsn = target;
    if (dsn.empty()) return Unknown(R"(postgres: DSN is required (set target or params["dsn"]))");
    const std::string query = TrimmedText(params, "query", "");
    const int64_t timeout_ms = TrimmedPositiveInt(params, "timeout_ms", 5000);

    auto [ctx, cancel_ctx] = WithTimeout(check_ctx, std::chrono::milliseconds(timeout_ms));
    net::CancelFd cancel(ctx);
    Session session(cancel);

    auto connect_start = Clock::now();
    auto connected = session.Connect(dsn);
    const double connect_ms = MillisSince(connect_start);
    if (!connected) {
      auto r = Make("crit", connect_ms,
                    fmt::format("postgres: connect failed in {}ms: {}", Fixed(connect_ms, 1),
                                connected.error().Message()));
      r.channels["connect_ms"] = connect_ms;
      cancel_ctx();
      return r;
    }

    sensor::Result r = query.empty() ? Ping(session, connect_ms) : Query(session, query);
    r.channels["connect_ms"] = connect_ms;
    cancel_ctx();
    return r;
  }

 private:
  // The configured query: prepared first (errors there mean the statement
  // failed), then executed one row at a time; only the first row is read.
  static sensor::Result Query(Session& s, const std::string& query) {
    auto start = Clock::now();
    std::optional<Error> failed;
    if (!PQsendPrepare(s.get(), "", query.c_str(), 0, nullptr)) {
      failed = s.ConnError();
    } else if (auto st = s.Drain(); !st) {
      failed = st.error();
    }
    if (failed) {
      double ms = MillisSince(start);
      auto r = Make("crit", ms,
                    fmt::format("postgres: query failed in {}ms: {}", Fixed(ms, 1), failed->Message()));
      r.channels["query_ms"] = ms;
      return r;
    }

    if (!PQsendQueryPrepared(s.get(), "", 0, nullptr, nullptr, nullptr, 0)) {
      double ms = MillisSince(start);
      auto r = Make("crit", ms,
                    fmt::format("postgres: query failed in {}ms: {}", Fixed(ms, 1),
                                s.ConnError().Message()));
      r.channels["query_ms"] = ms;
      return r;
    }
    PQsetSingleRowMode(s.get());
    auto first = s.NextResult();
    const double ms = MillisSince(start);
    std::optional<Error> row_error;
    std::optional<double> number;
    if (!first) {
      row_error = first.error();
    } else if (*first) {
      auto status = PQresultStatus(first->get());
      if (status == PGRES_SINGLE_TUPLE) {
        number = FirstNumber(first->get());
      } else if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        row_error = ResultError(first->get(), s.get());
      }
    }
    sensor::Result r;
    if (row_error) {
      r = Make("crit", ms, fmt::format("postgres: query row error: {}", row_error->Message()));
    } else if (number) {
      r = Make("ok", ms,
               fmt::format("postgres: query ok in {}ms result={}", Fixed(ms, 1), Sig4(*number)));
      r.channels["result_value"] = *number;
    } else {
      r = Make("ok", ms, fmt::format("postgres: query ok in {}ms", Fixed(ms, 1)));
    }
    r.channels["query_ms"] = ms;
    return r;
  }

  // No configured query: "SELECT 1", read as an integer.
  static sensor::Result Ping(Session& s, double connect_ms) {
    auto start = Clock::now();
    std::optional<Error> failed;
    if (!PQsendQueryParams(s.get(), "SELECT 1", 0, nullptr, nullptr, nullptr, nullptr, 0)) {
      failed = s.ConnError();
    } else if (auto first = s.NextResult(); !first) {
      failed = first.error();
    } else if (!*first) {
      failed = Error::New("no result");
    } else {
      long long one = 0;
      const PGresult* res = first->get();
      if (PQresultStatus(res) != PGRES_TUPLES_OK) {
        failed = ResultError(res, s.get());
      } else if (PQntuples(res) < 1 || PQnfields(res) < 1 ||
                 !ParseInt64(PQgetvalue(res, 0, 0), one)) {
        failed = Error::New("no rows in result set");
      } else if (auto st = s.Drain(); !st) {
        failed = st.error();
      }
    }
    const double ms = MillisSince(start);
    sensor::Result r;
    if (failed) {
      r = Make("crit", connect_ms, fmt::format("postgres: ping query failed: {}", failed->Message()));
    } else {
      r = Make("ok", connect_ms,
               fmt::format("postgres: connected in {}ms, ping ok in {}ms", Fixed(connect_ms, 1),
                           Fixed(ms, 1)));
    }
    r.channels["query_ms"] = ms;
    return r;
  }
};

}  // namespace

std::unique_ptr<sensor::Plugin> New() { return std::make_unique<Plugin>(); }

}  // namespace bc::plugins::postgres
