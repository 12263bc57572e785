#include "db/pg.h"

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/uuid.h"

namespace bc::db {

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

}  // namespace bc::db
