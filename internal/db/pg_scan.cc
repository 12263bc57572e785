#include "db/pg.h"

#include <libpq-events.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "base/uuid.h"

namespace bc::db {

const Error& ErrNoRows() {
  static const Error& e = *new Error(Error::New("no rows in result set"));
  return e;
}

// ---------------------------------------------------------------- params

Param ToParam(std::nullopt_t) { return std::nullopt; }
Param ToParam(const std::string& s) { return s; }
Param ToParam(std::string_view s) { return std::string(s); }
Param ToParam(const char* s) { return s ? Param(std::string(s)) : Param(); }
Param ToParam(bool b) { return std::string(b ? "true" : "false"); }
Param ToParam(int v) { return std::to_string(v); }
Param ToParam(long v) { return std::to_string(v); }
Param ToParam(long long v) { return std::to_string(v); }
Param ToParam(unsigned v) { return std::to_string(v); }
Param ToParam(unsigned long v) { return std::to_string(v); }
Param ToParam(double v) {
  if (std::isnan(v)) return std::string("NaN");
  if (std::isinf(v)) return std::string(v > 0 ? "Infinity" : "-Infinity");
  return fmt::format("{}", v);
}
Param ToParam(const Time& t) { return FormatRFC3339(t); }
Param ToParam(const RawJson& j) { return j.empty() ? Param() : Param(j.bytes); }
Param ToParam(const std::vector<std::string>& list) {
  std::string out = "{";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('"');
    for (char c : list[i]) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

// ---------------------------------------------------------------- rows

Rows::Rows(pg_result* r) : res_(r) {}
Rows::Rows(Rows&& o) noexcept : res_(std::exchange(o.res_, nullptr)) {}
Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    if (res_) PQclear(res_);
    res_ = std::exchange(o.res_, nullptr);
  }
  return *this;
}
Rows::~Rows() {
  if (res_) PQclear(res_);
}

int Rows::size() const { return res_ ? PQntuples(res_) : 0; }
int Rows::columns() const { return res_ ? PQnfields(res_) : 0; }
bool Rows::IsNull(int row, int col) const { return PQgetisnull(res_, row, col) != 0; }
std::string_view Rows::Value(int row, int col) const {
  return std::string_view(PQgetvalue(res_, row, col),
                          static_cast<size_t>(PQgetlength(res_, row, col)));
}
std::string Rows::ColumnName(int col) const { return PQfname(res_, col); }
unsigned Rows::ColumnType(int col) const { return res_ ? PQftype(res_, col) : 0; }
bool Rows::IsBinary(int col) const { return res_ && PQfformat(res_, col) == 1; }
int64_t Rows::Affected() const {
  if (!res_) return 0;
  const char* n = PQcmdTuples(res_);
  return (n && *n) ? std::atoll(n) : 0;
}

// ---------------------------------------------------------------- scan

namespace {

Error NullInto(int col, const char* type) {
  return Errorf("can't scan into dest[{}]: cannot scan NULL into {}", col, type);
}

Error BadText(int col, const char* type, std::string_view v) {
  return Errorf("can't scan into dest[{}]: cannot parse {:?} as {}", col, std::string(v), type);
}

}  // namespace

Status ScanColumn(const Row& row, int col, std::string& out) {
  if (row.IsNull(col)) return Fail(NullInto(col, "string"));
  out.assign(row.Value(col));
  return Ok();
}

Status ScanColumn(const Row& row, int col, int64_t& out) {
  if (row.IsNull(col)) return Fail(NullInto(col, "int64"));
  auto v = row.Value(col);
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size()) return Fail(BadText(col, "int64", v));
  return Ok();
}

Status ScanColumn(const Row& row, int col, int& out) {
  int64_t v;
  auto st = ScanColumn(row, col, v);
  if (!st) return st;
  if (v < INT32_MIN || v > INT32_MAX) return Fail(BadText(col, "int", row.Value(col)));
  out = static_cast<int>(v);
  return Ok();
}

Status ScanColumn(const Row& row, int col, double& out) {
  if (row.IsNull(col)) return Fail(NullInto(col, "float64"));
  std::string v(row.Value(col));
  if (v == "NaN") {
    out = std::nan("");
    return Ok();
  }
  if (v == "Infinity" || v == "-Infinity") {
    out = v[0] == '-' ? -HUGE_VAL : HUGE_VAL;
    return Ok();
  }
  char* end = nullptr;
  errno = 0;
  out = std::strtod(v.c_str(), &end);
  if (end != v.c_str() + v.size() || v.empty()) return Fail(BadText(col, "float64", v));
  return Ok();
}

Status ScanColumn(const Row& row, int col, bool& out) {
  if (row.IsNull(col)) return Fail(NullInto(col, "bool"));
  auto v = row.Value(col);
  if (v == "t" || v == "true") {
    out = true;
  } else if (v == "f" || v == "false") {
    out = false;
  } else {
    return Fail(BadText(col, "bool", v));
  }
  return Ok();
}

Status ScanColumn(const Row& row, int col, Time& out) {
  if (row.IsNull(col)) return Fail(NullInto(col, "time"));
  auto t = ParsePgTimestamp(row.Value(col));
  if (!t) return Fail(BadText(col, "timestamptz", row.Value(col)));
  out = *t;
  return Ok();
}

Status ScanColumn(const Row& row, int col, RawJson& out) {
  if (row.IsNull(col)) {
    out.bytes.clear();
    return Ok();
  }
  out.bytes.assign(row.Value(col));
  return Ok();
}

Status ScanColumn(const Row& row, int col, std::vector<std::string>& out) {
  if (row.IsNull(col)) return Fail(NullInto(col, "[]string"));
  out.clear();
  auto v = row.Value(col);
  if (v.size() < 2 || v.front() != '{' || v.back() != '}') {
    return Fail(BadText(col, "text[]", v));
  }
  size_t i = 1;
  const size_t end = v.size() - 1;
  while (i < end) {
    std::string item;
    bool quoted = false;
    if (v[i] == '"') {
      quoted = true;
      ++i;
      while (i < end && v[i] != '"') {
        if (v[i] == '\\' && i + 1 < end) ++i;
        item.push_back(v[i++]);
      }
      ++i;  // closing quote
    } else {
      while (i < end && v[i] != ',') item.push_back(v[i++]);
    }
    if (!quoted && item == "NULL") item.clear();
    out.push_back(std::move(item));
    if (i < end && v[i] == ',') ++i;
  }
  return Ok();
}

// ---------------------------------------------------------------- binary scan

namespace {

// Type OIDs of the binary reads.
constexpr unsigned kBoolOid = 16;
constexpr unsigned kInt8Oid = 20;
constexpr unsigned kInt4Oid = 23;
constexpr unsigned kFloat8Oid = 701;
constexpr unsigned kJsonbOid = 3802;
constexpr unsigned kTextOid = 25;
constexpr unsigned kVarcharOid = 1043;
constexpr unsigned kTimestamptzOid = 1184;
constexpr unsigned kUUIDOid = 2950;

uint64_t BigEndian(const char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// The value of a binary column of type `oid` and `size` bytes (0: any).
Status BinaryValue(const Row& row, int col, unsigned oid, size_t size, const char* type,
                   std::string_view& out) {
  if (row.IsNull(col)) return Fail(NullInto(col, type));
  out = row.Value(col);
  if (!row.rows().IsBinary(col) || row.rows().ColumnType(col) != oid ||
      (size != 0 && out.size() != size)) {
    return Fail(Errorf("can't scan into dest[{}]: a {} column read as binary {} ({} bytes)", col,
                       row.rows().IsBinary(col) ? "binary" : "text",
                       row.rows().ColumnType(col), out.size()));
  }
  return Ok();
}

// PostgreSQL's text of a timestamptz in UTC that the text reading refuses:
// the infinities and instants before year 1 ("0001-12-31 23:59:59+00 BC").
std::string PgRefusedTimestampText(int64_t micros) {
  if (micros == INT64_MAX) return "infinity";
  if (micros == INT64_MIN) return "-infinity";
  int64_t secs = micros / 1'000'000;
  int64_t us = micros % 1'000'000;
  if (us < 0) {
    us += 1'000'000;
    secs -= 1;
  }
  int64_t days = secs / 86400, rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  int64_t y;
  unsigned mo, d;
  CivilFromDays(days + 10957, y, mo, d);  // 10957: days from 1970 to 2000
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", 1 - y, mo, d,
                                rem / 3600, rem / 60 % 60, rem % 60);
  if (us != 0) {
    std::string frac = fmt::format("{:06d}", us);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "+00 BC";
}

}  // namespace

Status ScanBinaryInt(const Row& row, int col, int& out) {
  std::string_view v;
  if (auto st = BinaryValue(row, col, kInt4Oid, 4, "int64", v); !st) return st;
  out = static_cast<int32_t>(static_cast<uint32_t>(BigEndian(v.data(), 4)));
  return Ok();
}

Status ScanBinaryUUID(const Row& row, int col, std::string& out) {
  std::string_view v;
  if (auto st = BinaryValue(row, col, kUUIDOid, 16, "string", v); !st) return st;
  char buf[36];
  FormatUUIDBytes(reinterpret_cast<const unsigned char*>(v.data()), buf);
  out.assign(buf, sizeof buf);
  return Ok();
}

Status ScanBinaryTime(const Row& row, int col, Time& out) {
  std::string_view v;
  if (auto st = BinaryValue(row, col, kTimestamptzOid, 8, "time", v); !st) return st;
  // Microseconds since 2000-01-01 00:00:00 UTC.
  const auto micros = static_cast<int64_t>(BigEndian(v.data(), 8));
  constexpr int64_t kEpoch2000 = 946'684'800;
  constexpr int64_t kYearOneMicros = (Time::kZeroUnix - kEpoch2000) * 1'000'000;
  if (micros == INT64_MAX || micros < kYearOneMicros) {
    return Fail(BadText(col, "timestamptz", PgRefusedTimestampText(micros)));
  }
  int64_t secs = micros / 1'000'000;
  int64_t us = micros % 1'000'000;
  if (us < 0) {
    us += 1'000'000;
    secs -= 1;
  }
  out = Time{secs + kEpoch2000, static_cast<int32_t>(us * 1000), 0};
  return Ok();
}

Status ScanBinaryInt64(const Row& row, int col, int64_t& out) {
  std::string_view v;
  if (auto st = BinaryValue(row, col, kInt8Oid, 8, "int64", v); !st) return st;
  out = static_cast<int64_t>(BigEndian(v.data(), 8));
  return Ok();
}

Status ScanBinaryBool(const Row& row, int col, bool& out) {
  std::string_view v;
  if (auto st = BinaryValue(row, col, kBoolOid, 1, "bool", v); !st) return st;
  out = v[0] != 0;
  return Ok();
}

Status ScanBinaryDouble(const Row& row, int col, double& out) {
  std::string_view v;
  if (auto st = BinaryValue(row, col, kFloat8Oid, 8, "float64", v); !st) return st;
  out = std::bit_cast<double>(BigEndian(v.data(), 8));
  return Ok();
}

Status ScanBinaryJson(const Row& row, int col, RawJson& out) {
  if (row.IsNull(col)) {
    out.bytes.clear();
    return Ok();
  }
  // A version byte (1), then the document as jsonb's text output writes it.
  std::string_view v;
  if (auto st = BinaryValue(row, col, kJsonbOid, 0, "json", v); !st) return st;
  if (v.empty() || v[0] != 1) {
    return Fail(Errorf("can't scan into dest[{}]: jsonb version {}", col,
                       v.empty() ? -1 : static_cast<int>(v[0])));
  }
  out.bytes.assign(v.substr(1));
  return Ok();
}

bool IsBinaryText(const Row& row, int col) {
  unsigned oid = row.rows().ColumnType(col);
  return row.rows().IsBinary(col) && (oid == kTextOid || oid == kVarcharOid);
}

Status ScanBinaryText(const Row& row, int col, std::string& out) {
  if (row.IsNull(col)) {
    out.clear();
    return Ok();
  }
  if (!IsBinaryText(row, col)) return Fail(Errorf("can't scan into dest[{}]: not text", col));
  out.assign(row.Value(col));
  return Ok();
}

Status ScanBinaryText(const Row& row, int col, std::optional<std::string>& out) {
  if (row.IsNull(col)) {
    out.reset();
    return Ok();
  }
  if (!out) out.emplace();
  return ScanBinaryText(row, col, *out);
}

Status ScanBinaryOptionalUUID(const Row& row, int col, std::optional<std::string>& out) {
  if (row.IsNull(col)) {
    out.reset();
    return Ok();
  }
  if (!out) out.emplace();
  return ScanBinaryUUID(row, col, *out);
}

// ---------------------------------------------------------------- pool config

namespace {

bool IsPoolKey(std::string_view k) {
  return k == "pool_max_conns" || k == "pool_min_conns" || k == "pool_max_conn_lifetime" ||
         k == "pool_max_conn_idle_time" || k == "pool_health_check_period" ||
         k == "pool_max_conn_lifetime_jitter";
}

// Durations in pool settings: Go duration texts ("1h", "30m", "90s") or
// plain seconds.
std::optional<std::chrono::seconds> ParseDurationText(std::string_view s) {
  long long n;
  if (ParseInt64(s, n)) return std::chrono::seconds(n);
  long long total = 0;
  size_t i = 0;
  if (s.empty()) return std::nullopt;
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    if (j == i) return std::nullopt;
    long long v = std::atoll(std::string(s.substr(i, j - i)).c_str());
    size_t k = j;
    while (k < s.size() && !(s[k] >= '0' && s[k] <= '9')) ++k;
    auto unit = s.substr(j, k - j);
    if (unit == "h") {
      total += v * 3600;
    } else if (unit == "m") {
      total += v * 60;
    } else if (unit == "s") {
      total += v;
    } else if (unit == "ms" || unit == "us" || unit == "ns") {
      // below a second: rounds to zero
    } else {
      return std::nullopt;
    }
    i = k;
  }
  return std::chrono::seconds(total);
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int v = 0;
      auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      if (ec == std::errc() && p == s.data() + i + 3) {
        out.push_back(static_cast<char>(v));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

Status ApplyPoolSetting(PoolConfig& cfg, std::string_view key, std::string_view value) {
  long long n;
  if (key == "pool_max_conns") {
    if (!ParseInt64(value, n) || n < 1) return Fail(Errorf("cannot parse pool_max_conns: {}", value));
    cfg.max_conns = static_cast<int>(n);
  } else if (key == "pool_min_conns") {
    if (!ParseInt64(value, n) || n < 0) return Fail(Errorf("cannot parse pool_min_conns: {}", value));
    cfg.min_conns = static_cast<int>(n);
  } else if (key == "pool_max_conn_lifetime" || key == "pool_max_conn_idle_time") {
    auto d = ParseDurationText(value);
    if (!d) return Fail(Errorf("invalid {}: {}", key, value));
    (key == "pool_max_conn_lifetime" ? cfg.max_conn_lifetime : cfg.max_conn_idle_time) = *d;
  } else {
    auto d = ParseDurationText(value);
    if (!d) return Fail(Errorf("invalid {}: {}", key, value));
  }
  return Ok();
}

}  // namespace

StatusOr<PoolConfig> ParsePoolConfig(std::string_view connstr) {
  PoolConfig cfg;
  std::string s(TrimSpace(connstr));
  if (s.starts_with("postgres://") || s.starts_with("postgresql://")) {
    auto q = s.find('?');
    if (q == std::string::npos) {
      cfg.conninfo = s;
    } else {
      std::string base = s.substr(0, q);
      std::string kept;
      for (auto& item : Split(std::string_view(s).substr(q + 1), '&')) {
        if (item.empty()) continue;
        auto eq = item.find('=');
        std::string key = PercentDecode(item.substr(0, eq));
        if (IsPoolKey(key)) {
          std::string value = eq == std::string::npos ? "" : PercentDecode(item.substr(eq + 1));
          auto st = ApplyPoolSetting(cfg, key, value);
          if (!st) return Fail(st.error());
          continue;
        }
        if (!kept.empty()) kept.push_back('&');
        kept += item;
      }
      cfg.conninfo = kept.empty() ? base : base + "?" + kept;
    }
  } else {
    // key = value pairs separated by white space; values may be quoted.
    std::string kept;
    size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
      if (i >= s.size()) break;
      size_t start = i;
      while (i < s.size() && s[i] != '=' && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
      std::string key = s.substr(start, i - start);
      while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
      if (i >= s.size() || s[i] != '=') return Fail(Errorf("missing \"=\" after {:?}", key));
      ++i;
      while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
      std::string value;
      if (i < s.size() && s[i] == '\'') {
        ++i;
        while (i < s.size() && s[i] != '\'') {
          if (s[i] == '\\' && i + 1 < s.size()) ++i;
          value.push_back(s[i++]);
        }
        if (i >= s.size()) return Fail(Error::New("unterminated quoted string in connection info string"));
        ++i;
      } else {
        while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) {
          if (s[i] == '\\' && i + 1 < s.size()) ++i;
          value.push_back(s[i++]);
        }
      }
      size_t end = i;
      if (IsPoolKey(key)) {
        auto st = ApplyPoolSetting(cfg, key, value);
        if (!st) return Fail(st.error());
        continue;
      }
      if (!kept.empty()) kept.push_back(' ');
      kept += s.substr(start, end - start);
    }
    cfg.conninfo = kept;
  }
  // libpq must accept what is left.
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(cfg.conninfo.c_str(), &err);
  if (!opts) {
    std::string msg = err ? std::string(TrimSpace(err)) : "invalid connection string";
    if (err) PQfreemem(err);
    return Fail(Error::New(msg));
  }
  PQconninfoFree(opts);
  if (cfg.max_conns <= 0) {
    // Twice the CPUs: a call holds its connection through round trips and
    // wake-ups that leave the server idle, so one connection per CPU kept
    // the database below its capacity under concurrent requests.
    int cpus = static_cast<int>(std::thread::hardware_concurrency());
    cfg.max_conns = 2 * cpus > 4 ? 2 * cpus : 4;
  }
  if (cfg.min_conns > cfg.max_conns) cfg.min_conns = cfg.max_conns;
  return cfg;
}

// ---------------------------------------------------------------- waiting

namespace {

// Waits until the libpq socket is ready for `events` or the context ends.
// Returns false when the context ended.
bool WaitSocket(const Context& ctx, int sock, short events, int wake_fd) {
  for (;;) {
    if (ctx.Done()) return false;
    pollfd fds[2] = {{sock, events, 0}, {wake_fd, POLLIN, 0}};
    int timeout = -1;
    if (auto left = ctx.Remaining()) {
      timeout = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(*left).count()) + 1;
    }
    int r = ::poll(fds, 2, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return true;  // let libpq report the socket error
    if (fds[1].revents) return false;
    if (fds[0].revents) return true;
  }
}

// An eventfd that an OnCancel hook writes to, waking a poll.
class Waker {
 public:
  explicit Waker(const Context& ctx) : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    int fd = fd_;
    hook_ = ctx.OnCancel([fd] {
      uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
  }
  ~Waker() {
    hook_.Reset();
    ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  CancelHook hook_;
};

Error ConnError(pg_conn* c) {
  std::string msg = c ? std::string(TrimSpace(PQerrorMessage(c))) : "out of memory";
  if (msg.empty()) msg = "connection failure";
  return Error::New(msg);
}

Error ResultError(pg_result* r) {
  const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (!primary) return Error::New(std::string(TrimSpace(PQresultErrorMessage(r))));
  std::string msg = fmt::format("{}: {} (SQLSTATE {})", sev ? sev : "ERROR", primary,
                                code ? code : "");
  return Error::New(std::move(msg)).WithCode(code ? code : "");
}

}  // namespace

// ---------------------------------------------------------------- prepared statements

std::string PreparedStatementName(std::string_view sql) {
  // 64-bit FNV-1a: the same on every build and every server.
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : sql) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return fmt::format("bc_{:016x}", h);
}

// ---------------------------------------------------------------- binary arrays

namespace {

// Writes `v` big-endian into the 4 bytes at `p`.
void StoreBig32(char* p, uint32_t v) {
  for (int k = 0; k < 4; ++k) p[k] = static_cast<char>(v >> (24 - 8 * k));
}

void PutBig32(std::string& out, uint32_t v) {
  char b[4];
  StoreBig32(b, v);
  out.append(b, 4);
}

void PutBig64(std::string& out, uint64_t v) {
  PutBig32(out, static_cast<uint32_t>(v >> 32));
  PutBig32(out, static_cast<uint32_t>(v));
}

// Seconds from 1970 of 0001-01-01T00:00:00Z and of 10000-01-01T00:00:00Z.
constexpr int64_t kYearOneUnix = Time::kZeroUnix;
constexpr int64_t kYear10000Unix = 253'402'300'800;

}  // namespace

BinaryArray::BinaryArray(uint32_t element_type) {
  // Dimensions, the has-null flag, the element type, then the one
  // dimension's length and lower bound; Take fills in the counts.
  PutBig32(out_, 1);
  PutBig32(out_, 0);
  PutBig32(out_, element_type);
  PutBig32(out_, 0);
  PutBig32(out_, 1);
}

void BinaryArray::Length(int32_t n) {
  PutBig32(out_, static_cast<uint32_t>(n));
  ++count_;
}

void BinaryArray::Null() {
  Length(-1);
  has_null_ = true;
}

void BinaryArray::Text(std::string_view s) {
  Length(static_cast<int32_t>(s.size()));
  out_.append(s);
}

bool BinaryArray::UUID(std::string_view s) {
  unsigned char b[16];
  if (!ParseUUIDBytes(s, b)) return false;
  Length(16);
  out_.append(reinterpret_cast<const char*>(b), 16);
  return true;
}

void BinaryArray::Float8(double v) {
  Length(8);
  PutBig64(out_, std::bit_cast<uint64_t>(v));
}

bool BinaryArray::TimeFits(const Time& t) {
  const int64_t local = t.unix_sec + t.offset_sec;
  return t.unix_sec >= kYearOneUnix && t.unix_sec < kYear10000Unix && local >= kYearOneUnix &&
         local < kYear10000Unix;
}

int64_t BinaryArray::TimestamptzMicros(const Time& t) {
  constexpr int64_t kEpoch2000 = 946'684'800;
  // The server reads the fraction of its text with strtod and rounds it to
  // microseconds with rint; nsec / 1e9 is the same double strtod gives for
  // the fraction's digits (both the nearest to the same decimal).
  const double frac = static_cast<double>(t.nsec) / 1e9;
  const auto micros = static_cast<int64_t>(std::rint(frac * 1e6));
  return (t.unix_sec - kEpoch2000) * 1'000'000 + micros;
}

void BinaryArray::Timestamptz(const Time& t) {
  Length(8);
  PutBig64(out_, static_cast<uint64_t>(TimestamptzMicros(t)));
}

std::string BinaryArray::Take() {
  if (count_ == 0) {
    // No elements: no dimensions.
    std::string empty;
    PutBig32(empty, 0);
    PutBig32(empty, 0);
    empty.append(out_, 8, 4);
    out_.clear();
    return empty;
  }
  StoreBig32(out_.data() + 4, has_null_ ? 1 : 0);
  StoreBig32(out_.data() + 12, static_cast<uint32_t>(count_));
  count_ = 0;
  has_null_ = false;
  return std::move(out_);
}

// ---------------------------------------------------------------- conn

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

// ---------------------------------------------------------------- pool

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
  // Every connection works in UTC.
  Conn tmp(nullptr, c, std::chrono::steady_clock::now());
  auto r = tmp.Exec(ctx, "SET TimeZone = 'UTC'");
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
