#include "alerting/windows.h"

#include <algorithm>

#include <date/tz.h>

#include "base/strings.h"

namespace bc::alerting {

namespace {

using namespace std::chrono;

// Occurrences further back than this are never looked for.
constexpr int64_t kLookBackMinutes = 31 * 24 * 60;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> SplitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !IsBlank(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool ParseSmallInt(std::string_view s, int& out) {
  long long v = 0;
  if (!ParseInt64(s, v) || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

// ---- Zones ---------------------------------------------------------------

const date::time_zone* FindZone(std::string_view name) {
  if (name.empty()) return nullptr;
  if (name == "Local") return LocalZone();
  try {
    return date::locate_zone(name);
  } catch (...) {
    return nullptr;
  }
}

const date::time_zone* LocalZone() {
  std::string tz = Getenv("TZ");
  if (!tz.empty()) {
    if (tz.front() == ':') tz.erase(0, 1);
    try {
      return date::locate_zone(tz);
    } catch (...) {
      return nullptr;
    }
  }
  try {
    return date::current_zone();
  } catch (...) {
    return nullptr;
  }
}

LocalMinute LocalFields(system_clock::time_point t, const date::time_zone* zone) {
  const auto sys = floor<seconds>(t);
  const auto local = zone ? zone->to_local(sys) : date::local_seconds{sys.time_since_epoch()};
  const auto day = floor<date::days>(local);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss hms{local - day};
  LocalMinute m;
  m.minute = static_cast<int>(hms.minutes().count());
  m.hour = static_cast<int>(hms.hours().count());
  m.mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  m.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  m.wday = static_cast<int>(date::weekday{day}.c_encoding());
  return m;
}

// ---- Cron expressions ----------------------------------------------------

CronExpr::Field CronExpr::ParseField(std::string_view text, int lowest, int highest) {
  Field f;
  f.star = text == "*";
  for (const std::string& raw : Split(text, ',')) {
    const std::string el(TrimSpace(raw));
    Element e;
    if (el.empty()) {
      e.error = "cron: empty field element";
      f.elements.push_back(std::move(e));
      continue;
    }
    std::string_view base = el;
    if (auto slash = base.find('/'); slash != std::string_view::npos) {
      if (!ParseSmallInt(base.substr(slash + 1), e.step) || e.step <= 0) {
        e.error = "cron: bad step in " + el;
        f.elements.push_back(std::move(e));
        continue;
      }
      base = base.substr(0, slash);
    }
    if (base == "*") {
      e.from = lowest;
      e.to = highest;
    } else if (auto dash = base.find('-'); dash == std::string_view::npos) {
      if (!ParseSmallInt(base, e.from)) e.error = "cron: bad value in " + el;
      e.to = e.from;
    } else if (!ParseSmallInt(base.substr(0, dash), e.from) ||
               !ParseSmallInt(base.substr(dash + 1), e.to)) {
      e.error = "cron: bad range in " + el;
    }
    if (e.error.empty() && (e.from < lowest || e.to > highest || e.to < e.from)) {
      e.error = "cron: value out of range in " + el;
    }
    f.elements.push_back(std::move(e));
  }
  return f;
}

StatusOr<CronExpr> CronExpr::Parse(std::string_view expr) {
  auto parts = SplitFields(expr);
  if (parts.size() != 5) return Fail(Error::New("cron: expected 5 space-separated fields"));
  CronExpr c;
  c.fields_[0] = ParseField(parts[0], 0, 59);
  c.fields_[1] = ParseField(parts[1], 0, 23);
  c.fields_[2] = ParseField(parts[2], 1, 31);
  c.fields_[3] = ParseField(parts[3], 1, 12);
  c.fields_[4] = ParseField(parts[4], 0, 7);
  return c;
}

StatusOr<bool> CronExpr::FieldMatch(const Field& f, int value) {
  for (const auto& e : f.elements) {
    if (!e.error.empty()) return Fail(Error::New(e.error));
    if (e.from <= value && value <= e.to && (value - e.from) % e.step == 0) return true;
  }
  return false;
}

StatusOr<bool> CronExpr::Match(const LocalMinute& t) const {
  auto minute = FieldMatch(fields_[0], t.minute);
  if (!minute) return minute;
  auto hour = FieldMatch(fields_[1], t.hour);
  if (!hour) return hour;
  auto month = FieldMatch(fields_[3], t.month);
  if (!month) return month;
  auto mday = FieldMatch(fields_[2], t.mday);
  if (!mday) return mday;
  auto wday = FieldMatch(fields_[4], t.wday);
  if (!wday) return wday;
  if (!*wday && t.wday == 0) {
    wday = FieldMatch(fields_[4], 7);
    if (!wday) return wday;
  }
  bool day;
  const bool mday_star = fields_[2].star, wday_star = fields_[4].star;
  if (mday_star && wday_star) {
    day = true;
  } else if (mday_star) {
    day = *wday;
  } else if (wday_star) {
    day = *mday;
  } else {
    day = *mday || *wday;
  }
  return *minute && *hour && *month && day;
}

std::optional<Error> CronExpr::Validate() const {
  for (const auto& f : fields_) {
    for (const auto& e : f.elements) {
      if (!e.error.empty()) return Error::New(e.error);
    }
  }
  return std::nullopt;
}

StatusOr<bool> CronMatch(std::string_view expr, system_clock::time_point t,
                         const date::time_zone* zone) {
  auto c = CronExpr::Parse(expr);
  if (!c) return Fail(c.error());
  return c->Match(LocalFields(t, zone));
}

Status ValidateCron(std::string_view expr) {
  if (expr.empty()) return Ok();
  auto c = CronExpr::Parse(expr);
  if (!c) return Fail(c.error());
  if (auto e = c->Validate()) return Fail(*e);
  return Ok();
}

bool RecurringWindowActive(std::string_view expr, nanoseconds length, system_clock::time_point now,
                           const date::time_zone* zone) {
  const std::string_view trimmed = TrimSpace(expr);
  if (trimmed.empty()) return false;
  auto c = CronExpr::Parse(trimmed);
  if (!c) return false;
  return RecurringWindowActive(*c, length, now, zone);
}

bool RecurringWindowActive(const CronExpr& expr, nanoseconds length, system_clock::time_point now,
                           const date::time_zone* zone) {
  if (length <= nanoseconds::zero()) length = minutes(1);
  const auto start = floor<minutes>(now);
  const int64_t span = std::min<int64_t>(duration_cast<minutes>(length).count(), kLookBackMinutes);
  for (int64_t i = 0; i <= span; ++i) {
    const auto candidate = start - minutes(i);
    if (now - candidate >= length) return false;
    auto m = expr.Match(LocalFields(candidate, zone));
    if (!m) return false;
    if (*m) return true;
  }
  return false;
}

}  // namespace bc::alerting
