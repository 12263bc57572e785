#include "base/timefmt.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/quote.h"

namespace bc {

// Howard Hinnant's civil calendar algorithms.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

Time Time::Now() { return FromSys(std::chrono::system_clock::now()); }

Time Time::FromUnixNano(int64_t ns) {
  int64_t sec = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    sec -= 1;
  }
  return Time{sec, static_cast<int32_t>(rem), 0};
}

Time Time::FromSys(std::chrono::system_clock::time_point tp) {
  return FromUnixNano(
      std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count());
}

std::chrono::system_clock::time_point Time::ToSys() const {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<
                                               std::chrono::system_clock::duration>(
      std::chrono::seconds(unix_sec) + std::chrono::nanoseconds(nsec)));
}

int64_t Time::UnixNano() const { return unix_sec * 1'000'000'000 + nsec; }

namespace {

// The general form, for any year and offset.
void AppendRFC3339Fmt(std::string& out, const Time& t, int64_t days, int64_t secs) {
  int64_t y;
  unsigned mo, d;
  CivilFromDays(days, y, mo, d);
  fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", y, mo, d,
                 secs / 3600, (secs / 60) % 60, secs % 60);
  if (t.nsec != 0) {
    std::string frac = fmt::format("{:09d}", t.nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (t.offset_sec == 0) {
    out += 'Z';
  } else {
    int off = t.offset_sec;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    fmt::format_to(std::back_inserter(out), "{}{:02d}:{:02d}", sign, off / 3600,
                   (off / 60) % 60);
  }
}

// `n` decimal digits of `v` (zero-padded) at `p`.
inline void PutDigits(char* p, unsigned v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

void AppendRFC3339(std::string& out, const Time& t) {
  int64_t local = t.unix_sec + t.offset_sec;
  int64_t days = local / 86400;
  int64_t secs = local % 86400;
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  int64_t y;
  unsigned mo, d;
  CivilFromDays(days, y, mo, d);
  const int off = t.offset_sec < 0 ? -t.offset_sec : t.offset_sec;
  // Timestamps are written on every answer: the common shape (years 0-9999,
  // offsets under 100 hours, nanoseconds in range) is laid out by hand, the
  // rest formatted in general.
  if (y < 0 || y > 9999 || off >= 100 * 3600 || t.nsec < 0 || t.nsec > 999'999'999) {
    AppendRFC3339Fmt(out, t, days, secs);
    return;
  }
  char buf[40];
  PutDigits(buf, static_cast<unsigned>(y), 4);
  buf[4] = '-';
  PutDigits(buf + 5, mo, 2);
  buf[7] = '-';
  PutDigits(buf + 8, d, 2);
  buf[10] = 'T';
  const auto s = static_cast<unsigned>(secs);
  PutDigits(buf + 11, s / 3600, 2);
  buf[13] = ':';
  PutDigits(buf + 14, (s / 60) % 60, 2);
  buf[16] = ':';
  PutDigits(buf + 17, s % 60, 2);
  size_t n = 19;
  if (t.nsec != 0) {
    buf[n++] = '.';
    PutDigits(buf + n, static_cast<unsigned>(t.nsec), 9);
    n += 9;
    while (buf[n - 1] == '0') --n;
  }
  if (t.offset_sec == 0) {
    buf[n++] = 'Z';
  } else {
    buf[n++] = t.offset_sec < 0 ? '-' : '+';
    PutDigits(buf + n, static_cast<unsigned>(off / 3600), 2);
    buf[n + 2] = ':';
    PutDigits(buf + n + 3, static_cast<unsigned>((off / 60) % 60), 2);
    n += 5;
  }
  out.append(buf, n);
}

std::string FormatRFC3339(const Time& t) {
  std::string out;
  AppendRFC3339(out, t);
  return out;
}

namespace {

bool Digits(std::string_view s, size_t pos, size_t n, int64_t& out) {
  if (pos + n > s.size()) return false;
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

unsigned DaysIn(int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

// Shared parser: date, separator (T/t or blank), time, optional fraction,
// zone. `pg` allows PostgreSQL's short offsets ("+00", "+05:30", "+05:30:15").
std::optional<Time> ParseTimestamp(std::string_view s, bool pg) {
  int64_t y, mo, d, h, mi, se;
  if (!Digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, mo) ||
      s[7] != '-' || !Digits(s, 8, 2, d))
    return std::nullopt;
  char sep = s[10];
  if (pg ? (sep != ' ' && sep != 'T') : (sep != 'T' && sep != 't')) return std::nullopt;
  if (!Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' ||
      !Digits(s, 17, 2, se))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > DaysIn(y, static_cast<unsigned>(mo)) || h > 23 ||
      mi > 59 || se > 60)
    return std::nullopt;
  size_t pos = 19;
  int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) nsec += static_cast<int32_t>((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int32_t offset = 0;
  if (pos >= s.size()) {
    if (!pg) return std::nullopt;
  } else if (s[pos] == 'Z' || s[pos] == 'z') {
    if (pg) return std::nullopt;
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int64_t oh, om = 0, os = 0;
    if (!Digits(s, pos, 2, oh)) return std::nullopt;
    pos += 2;
    if (pos < s.size() && s[pos] == ':') {
      if (!Digits(s, pos + 1, 2, om)) return std::nullopt;
      pos += 3;
      if (pg && pos < s.size() && s[pos] == ':') {
        if (!Digits(s, pos + 1, 2, os)) return std::nullopt;
        pos += 3;
      }
    } else if (!pg) {
      return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    offset = static_cast<int32_t>(sign * (oh * 3600 + om * 60 + os));
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) {
    // PostgreSQL appends " BC" for years before 1; refuse those.
    return std::nullopt;
  }
  if (se == 60) se = 59;
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  int64_t local = days * 86400 + h * 3600 + mi * 60 + se;
  Time t{local - offset, nsec, pg ? 0 : offset};
  return t;
}

}  // namespace

std::optional<Time> ParseRFC3339(std::string_view s) { return ParseTimestamp(s, false); }

std::optional<Time> ParsePgTimestamp(std::string_view s) { return ParseTimestamp(s, true); }

std::string FormatDuration(std::chrono::nanoseconds dur) {
  int64_t d = dur.count();
  if (d == 0) return "0s";
  bool neg = d < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(d + 1)) + 1 : static_cast<uint64_t>(d);
  std::string out;
  auto frac = [](uint64_t v, int prec, std::string& tail) {
    // writes v / 10^prec with trailing zeros of the fraction dropped
    std::string digits = std::to_string(v);
    if (static_cast<int>(digits.size()) <= prec) {
      digits = std::string(static_cast<size_t>(prec) - digits.size() + 1, '0') + digits;
    }
    std::string ip = digits.substr(0, digits.size() - static_cast<size_t>(prec));
    std::string fp = digits.substr(digits.size() - static_cast<size_t>(prec));
    while (!fp.empty() && fp.back() == '0') fp.pop_back();
    tail = fp.empty() ? ip : ip + "." + fp;
  };
  if (u < 1'000'000'000) {
    std::string num;
    if (u < 1'000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      frac(u, 3, num);
      out = num + "µs";
    } else {
      frac(u, 6, num);
      out = num + "ms";
    }
  } else {
    uint64_t secs_ns = u % 60'000'000'000ULL;
    uint64_t mins_total = u / 60'000'000'000ULL;
    std::string num;
    frac(secs_ns, 9, num);
    out = num + "s";
    if (mins_total > 0) {
      uint64_t mins = mins_total % 60;
      uint64_t hours = mins_total / 60;
      out = std::to_string(mins) + "m" + out;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

namespace {

constexpr uint64_t kMaxDuration = uint64_t{1} << 63;

// The digits at the front of `s` as a number; false on overflow.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (x > kMaxDuration / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kMaxDuration) return false;
  }
  s.remove_prefix(i);
  return true;
}

// The digits after a decimal point as a fraction f / scale; digits past
// what fits are dropped.
void LeadingFraction(std::string_view& s, uint64_t& f, double& scale) {
  f = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (overflow) continue;
    if (f > (kMaxDuration - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = f * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kMaxDuration) {
      overflow = true;
      continue;
    }
    f = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return 0;
}

}  // namespace

StatusOr<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Fail(Errorf("time: invalid duration {}", Quote(orig))); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, v)) return invalid();
    bool pre = before != s.size();
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      LeadingFraction(s, f, scale);
      post = at != s.size();
    }
    if (!pre && !post) return invalid();
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return Fail(Errorf("time: missing unit in duration {}", Quote(orig)));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = UnitNanos(u);
    if (unit == 0) {
      return Fail(Errorf("time: unknown unit {} in duration {}", Quote(u), Quote(orig)));
    }
    if (v > kMaxDuration / unit) return invalid();
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxDuration) return invalid();
    }
    d += v;
    if (d > kMaxDuration) return invalid();
  }
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(-static_cast<__int128>(d)));
  if (d > kMaxDuration - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

}  // namespace bc
