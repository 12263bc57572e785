// Instants and the time texts of the wire and the logs.
//
// Time is an absolute instant with nanosecond resolution and the offset of the
// zone it was written in. The default value is the zero instant,
// 0001-01-01T00:00:00Z, which marks "not filled".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace bc {

struct Time {
  // Seconds since 1970-01-01T00:00:00Z of the zero instant (year 1).
  static constexpr int64_t kZeroUnix = -62135596800;

  int64_t unix_sec = kZeroUnix;
  int32_t nsec = 0;        // 0..999'999'999
  int32_t offset_sec = 0;  // zone offset east of UTC

  static Time Now();  // current instant, in UTC
  static Time FromUnixNano(int64_t ns);
  static Time FromSys(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return unix_sec == kZeroUnix && nsec == 0; }
  std::chrono::system_clock::time_point ToSys() const;
  int64_t UnixNano() const;
  Time UTC() const { return Time{unix_sec, nsec, 0}; }

  // Same instant (offsets may differ).
  bool Equal(const Time& o) const { return unix_sec == o.unix_sec && nsec == o.nsec; }
  friend bool operator<(const Time& a, const Time& b) {
    return a.unix_sec < b.unix_sec || (a.unix_sec == b.unix_sec && a.nsec < b.nsec);
  }
};

// RFC 3339 with as many fractional digits as needed (none for a whole
// second) and the instant's offset ("Z" for UTC).
std::string FormatRFC3339(const Time& t);
// The same text appended to `out`.
void AppendRFC3339(std::string& out, const Time& t);

// Parses RFC 3339 ("2024-05-01T10:00:00Z", "...T10:00:00.5+02:00"). Keeps the
// offset.
std::optional<Time> ParseRFC3339(std::string_view s);

// Parses PostgreSQL's text form of timestamptz ("2024-05-01 10:00:00.123+00",
// "... +05:30", "-infinity" is refused). The result is in UTC.
std::optional<Time> ParsePgTimestamp(std::string_view s);

// Formats for a PostgreSQL timestamptz parameter (RFC 3339 works as input).
inline std::string FormatPgTimestamp(const Time& t) { return FormatRFC3339(t); }

// Durations in the system's texts: "1m30s", "5s", "1.5s", "250ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Reads a duration text: an optional sign, then one or more numbers with a
// unit each ("5s", "1m30s", "1.5h", "-250ms", "2h45m"; units ns, us, µs, ms,
// s, m, h); "0" alone needs no unit. Errors: "time: invalid duration \"x\"",
// "time: missing unit in duration \"5\"", "time: unknown unit \"d\" in
// duration \"5d\"".
StatusOr<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// Days from civil date (proleptic Gregorian) and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d);

}  // namespace bc
