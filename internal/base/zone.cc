#include "base/zone.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "base/quote.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace bc {

namespace {

constexpr const char* kDefaultZoneDir = "/usr/share/zoneinfo";

// A day of the year in a POSIX rule: "Jn" (1..365, February 29 never
// counted), "n" (0..365), or "Mm.w.d" (day d of week w of month m, week 5
// meaning the last).
struct RuleDate {
  char kind = 'M';
  int n = 0;
  int month = 0, week = 0, wday = 0;
};

}  // namespace

struct Zone::Rule {
  int32_t std_off = 0;  // east of UTC
  bool has_dst = false;
  int32_t dst_off = 0;
  RuleDate start, end;
  int32_t start_time = 7200, end_time = 7200;  // seconds after local midnight

  int32_t OffsetAt(int64_t t) const;
};

namespace {

class RuleParser {
 public:
  explicit RuleParser(std::string_view s) : s_(s) {}

  bool Parse(Zone::Rule& r) {
    if (!Name()) return false;
    int32_t off = 0;
    if (!Offset(off)) return false;
    r.std_off = -off;
    if (AtEnd()) return true;
    if (!Name()) return false;
    r.has_dst = true;
    r.dst_off = r.std_off + 3600;
    if (!AtEnd() && Peek() != ',') {
      if (!Offset(off)) return false;
      r.dst_off = -off;
    }
    if (AtEnd()) {
      // No rule given: the United States rule, as POSIX implementations do.
      r.start = RuleDate{'M', 0, 3, 2, 0};
      r.end = RuleDate{'M', 0, 11, 1, 0};
      return true;
    }
    if (!Eat(',') || !Date(r.start)) return false;
    if (Eat('/') && !Offset(r.start_time, true)) return false;
    if (!Eat(',') || !Date(r.end)) return false;
    if (Eat('/') && !Offset(r.end_time, true)) return false;
    return AtEnd();
  }

 private:
  bool AtEnd() const { return i_ >= s_.size(); }
  char Peek() const { return AtEnd() ? '\0' : s_[i_]; }
  bool Eat(char c) {
    if (Peek() != c) return false;
    ++i_;
    return true;
  }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  static bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

  bool Name() {
    if (Eat('<')) {
      auto close = s_.find('>', i_);
      if (close == std::string_view::npos) return false;
      i_ = close + 1;
      return true;
    }
    size_t from = i_;
    while (IsAlpha(Peek())) ++i_;
    return i_ - from >= 3;
  }

  bool Number(int& out, int max_digits) {
    size_t from = i_;
    out = 0;
    while (IsDigit(Peek()) && i_ - from < static_cast<size_t>(max_digits)) out = out * 10 + (s_[i_++] - '0');
    return i_ > from;
  }

  // [+-]hh[:mm[:ss]] in seconds; a rule time may reach 167 hours.
  bool Offset(int32_t& out, bool rule_time = false) {
    int sign = 1;
    if (Eat('-')) sign = -1;
    else Eat('+');
    int h = 0, m = 0, sec = 0;
    if (!Number(h, 3) || h > (rule_time ? 167 : 24)) return false;
    if (Eat(':')) {
      if (!Number(m, 2) || m > 59) return false;
      if (Eat(':') && (!Number(sec, 2) || sec > 59)) return false;
    }
    out = sign * (h * 3600 + m * 60 + sec);
    return true;
  }

  bool Date(RuleDate& d) {
    if (Eat('J')) {
      d.kind = 'J';
      return Number(d.n, 3) && d.n >= 1 && d.n <= 365;
    }
    if (Eat('M')) {
      d.kind = 'M';
      return Number(d.month, 2) && d.month >= 1 && d.month <= 12 && Eat('.') && Number(d.week, 1) &&
             d.week >= 1 && d.week <= 5 && Eat('.') && Number(d.wday, 1) && d.wday <= 6;
    }
    d.kind = 'N';
    return Number(d.n, 3) && d.n <= 365;
  }

  std::string_view s_;
  size_t i_ = 0;
};

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days since 1970-01-01 of the rule date in year y.
int64_t RuleDay(const RuleDate& d, int64_t y) {
  int64_t jan1 = DaysFromCivil(y, 1, 1);
  switch (d.kind) {
    case 'J':
      return jan1 + d.n - 1 + (IsLeap(y) && d.n >= 60 ? 1 : 0);
    case 'N':
      return jan1 + d.n;
    default: {
      int64_t first = DaysFromCivil(y, static_cast<unsigned>(d.month), 1);
      int64_t next = d.month == 12 ? DaysFromCivil(y + 1, 1, 1)
                                   : DaysFromCivil(y, static_cast<unsigned>(d.month + 1), 1);
      int64_t wd_first = ((first % 7) + 7 + 4) % 7;  // 1970-01-01 was a Thursday
      int64_t day = first + (d.wday - wd_first + 7) % 7 + (d.week - 1) * 7;
      while (day >= next) day -= 7;
      return day;
    }
  }
}

}  // namespace

int32_t Zone::Rule::OffsetAt(int64_t t) const {
  if (!has_dst) return std_off;
  int64_t local_days = (t + std_off) >= 0 ? (t + std_off) / 86400 : ((t + std_off) - 86399) / 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(local_days, y, m, d);
  int64_t on = RuleDay(start, y) * 86400 + start_time - std_off;
  int64_t off = RuleDay(end, y) * 86400 + end_time - dst_off;
  bool dst = on < off ? (t >= on && t < off) : !(t >= off && t < on);
  return dst ? dst_off : std_off;
}

int32_t Zone::OffsetAt(int64_t t) const {
  if (transitions_.empty() || t >= transitions_.back()) {
    if (rule_) return rule_->OffsetAt(t);
    if (transitions_.empty()) return types_.empty() ? 0 : types_[0].offset;
  }
  if (t < transitions_.front()) return types_.empty() ? 0 : types_[0].offset;
  auto it = std::upper_bound(transitions_.begin(), transitions_.end(), t);
  size_t idx = static_cast<size_t>(it - transitions_.begin()) - 1;
  return types_[trans_type_[idx]].offset;
}

StatusOr<std::shared_ptr<const Zone>> Zone::FromPosixRule(std::string_view name,
                                                          std::string_view rule) {
  auto r = std::make_shared<Rule>();
  if (!RuleParser(rule).Parse(*r)) return Fail(Errorf("zone {}: bad rule {}", Quote(name), Quote(rule)));
  auto z = std::make_shared<Zone>();
  z->name_ = std::string(name);
  z->rule_ = std::move(r);
  return std::shared_ptr<const Zone>(std::move(z));
}

namespace {

class Reader {
 public:
  explicit Reader(std::string_view d) : d_(d) {}
  bool Has(size_t n) const { return pos_ + n <= d_.size(); }
  int64_t Int(int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(d_[pos_++]);
    if (bytes == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
    return static_cast<int64_t>(v);
  }
  uint8_t Byte() { return static_cast<uint8_t>(d_[pos_++]); }
  void Skip(size_t n) { pos_ += n; }
  size_t pos() const { return pos_; }
  std::string_view Rest() const { return d_.substr(pos_); }

 private:
  std::string_view d_;
  size_t pos_ = 0;
};

struct Counts {
  int64_t isut, isstd, leap, time, type, chars;
};

bool ReadHeader(Reader& r, char& version, Counts& c) {
  if (!r.Has(44) || r.Rest().substr(0, 4) != "TZif") return false;
  r.Skip(4);
  version = static_cast<char>(r.Byte());
  r.Skip(15);
  c.isut = r.Int(4);
  c.isstd = r.Int(4);
  c.leap = r.Int(4);
  c.time = r.Int(4);
  c.type = r.Int(4);
  c.chars = r.Int(4);
  return c.isut >= 0 && c.isstd >= 0 && c.leap >= 0 && c.time >= 0 && c.type >= 1 && c.type <= 256 &&
         c.chars >= 0;
}

size_t BlockSize(const Counts& c, int tsize) {
  return static_cast<size_t>(c.time * tsize + c.time + c.type * 6 + c.chars + c.leap * (tsize + 4) +
                             c.isstd + c.isut);
}

}  // namespace

StatusOr<std::shared_ptr<const Zone>> Zone::FromTZif(std::string_view name, std::string_view data) {
  auto bad = [&](std::string_view why) {
    return Fail(Errorf("zone {}: {}", Quote(name), why));
  };
  Reader r(data);
  char version = 0;
  Counts c{};
  if (!ReadHeader(r, version, c)) return bad("not a TZif file");
  int tsize = 4;
  if (version >= '2') {
    if (!r.Has(BlockSize(c, 4))) return bad("truncated");
    r.Skip(BlockSize(c, 4));
    if (!ReadHeader(r, version, c)) return bad("bad second header");
    tsize = 8;
  }
  if (!r.Has(BlockSize(c, tsize))) return bad("truncated");
  auto z = std::make_shared<Zone>();
  z->name_ = std::string(name);
  z->transitions_.reserve(static_cast<size_t>(c.time));
  for (int64_t i = 0; i < c.time; ++i) z->transitions_.push_back(r.Int(tsize));
  for (int64_t i = 0; i < c.time; ++i) {
    uint8_t t = r.Byte();
    if (t >= c.type) return bad("bad transition type");
    z->trans_type_.push_back(t);
  }
  for (int64_t i = 0; i < c.type; ++i) {
    int32_t off = static_cast<int32_t>(r.Int(4));
    bool dst = r.Byte() != 0;
    r.Skip(1);
    z->types_.push_back(Type{off, dst});
  }
  r.Skip(static_cast<size_t>(c.chars + c.leap * (tsize + 4) + c.isstd + c.isut));
  if (!std::is_sorted(z->transitions_.begin(), z->transitions_.end())) return bad("unsorted transitions");
  if (tsize == 8) {
    std::string_view footer = r.Rest();
    if (footer.size() >= 2 && footer[0] == '\n') {
      auto end = footer.find('\n', 1);
      if (end != std::string_view::npos && end > 1) {
        auto rule = std::make_shared<Rule>();
        if (RuleParser(footer.substr(1, end - 1)).Parse(*rule)) z->rule_ = std::move(rule);
      }
    }
  }
  return std::shared_ptr<const Zone>(std::move(z));
}

namespace {

bool SafeZoneName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '/') return false;
  for (char ch : name) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '/' || ch == '_' || ch == '+' || ch == '-' || ch == '.';
    if (!ok) return false;
  }
  for (const auto& part : Split(name, '/')) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

}  // namespace

StatusOr<std::shared_ptr<const Zone>> LoadZone(std::string_view name) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const Zone>, std::less<>> cache;
  if (name.empty() || name == "UTC") name = "UTC";
  {
    std::lock_guard lk(mu);
    if (auto it = cache.find(name); it != cache.end()) return it->second;
  }
  if (!SafeZoneName(name)) return Fail(Errorf("unknown time zone {}", Quote(name)));
  std::string dir = Getenv("TZDIR");
  if (dir.empty()) dir = kDefaultZoneDir;
  std::ifstream in(dir + "/" + std::string(name), std::ios::binary);
  StatusOr<std::shared_ptr<const Zone>> zone = Fail(Errorf("unknown time zone {}", Quote(name)));
  if (in) {
    std::ostringstream buf;
    buf << in.rdbuf();
    zone = Zone::FromTZif(name, buf.str());
  } else if (name == "UTC" || name == "Etc/UTC") {
    zone = Zone::FromPosixRule(name, "UTC0");
  }
  if (!zone) return zone;
  std::lock_guard lk(mu);
  cache.emplace(std::string(name), *zone);
  return zone;
}

}  // namespace bc
