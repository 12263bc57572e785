// Recurring maintenance windows, written as five-field cron expressions and
// matched on the wall clock of a time zone. (Daily quiet hours are
// notify::InQuietWindow.)
//
// Zone names are looked up in the system's time-zone database (Howard
// Hinnant's date/tz over /usr/share/zoneinfo); a name that does not load
// behaves as UTC.
//
// Pure functions over their arguments (the zone database is read-only);
// safe from any thread.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace date {
class time_zone;
}  // namespace date

namespace bc::alerting {

// ---- Zones -------------------------------------------------------------

// The zone of that name, or null when the database has none.
const date::time_zone* FindZone(std::string_view name);

// The process's local zone: TZ when set (a leading ":" ignored), else the
// system's; null (UTC) when neither loads.
const date::time_zone* LocalZone();

// The wall-clock fields of an instant in a zone (null: UTC).
struct LocalMinute {
  int minute = 0;  // 0..59
  int hour = 0;    // 0..23
  int mday = 1;    // 1..31
  int month = 1;   // 1..12
  int wday = 0;    // 0 Sunday .. 6 Saturday
};
LocalMinute LocalFields(std::chrono::system_clock::time_point t, const date::time_zone* zone);

// ---- Cron expressions --------------------------------------------------

// A five-field cron expression: minute (0-59), hour (0-23), day of month
// (1-31), month (1-12), day of week (0-7, 0 and 7 Sunday). Each field is a
// comma list of "*", a value or a range "a-b", each optionally with "/step".
// When both day fields are restricted a day matches either; "*" with a step
// counts as restricted. No month or weekday names.
//
// Read once, matched many times. Elements of a field are tried in order and
// the first that matches decides, so an element that does not read is only
// reported when a match reaches it ("5,x" matches minute 5 and fails at every
// other minute); Validate reports it at once.
class CronExpr {
 public:
  // Fails only on the number of fields: "cron: expected 5 space-separated
  // fields".
  static StatusOr<CronExpr> Parse(std::string_view expr);

  // The fields in the order minute, hour, month, day of month, day of week;
  // the first element error met is returned.
  StatusOr<bool> Match(const LocalMinute& t) const;

  // The first element error of the whole expression, if any: "cron: empty
  // field element", "cron: bad step in <el>", "cron: bad value in <el>",
  // "cron: bad range in <el>", "cron: value out of range in <el>".
  std::optional<Error> Validate() const;

 private:
  struct Element {
    int from = 0, to = 0, step = 1;
    std::string error;  // not empty: the element does not read
  };
  struct Field {
    bool star = false;  // exactly "*"
    std::vector<Element> elements;
  };
  static Field ParseField(std::string_view text, int lowest, int highest);
  static StatusOr<bool> FieldMatch(const Field& f, int value);
  std::array<Field, 5> fields_;  // minute, hour, day of month, month, day of week
};

// cron: Parse and Match in one call, with the instant's fields in `zone`.
StatusOr<bool> CronMatch(std::string_view expr, std::chrono::system_clock::time_point t,
                         const date::time_zone* zone);

// Checks a text before it is stored: empty is fine (no recurrence);
// otherwise Parse and Validate.
Status ValidateCron(std::string_view expr);

// Whether a recurring window of `length` that starts at each occurrence of
// the expression holds `now`: looking back minute by minute from `now`
// (truncated to the minute) over at most the length and at most 31 days,
// some minute matches. A length of zero or less counts as one minute. An
// empty or faulty expression gives false. Minutes are matched on the wall
// clock of `zone` (null: UTC), the length is real time.
bool RecurringWindowActive(std::string_view expr, std::chrono::nanoseconds length,
                           std::chrono::system_clock::time_point now,
                           const date::time_zone* zone);
bool RecurringWindowActive(const CronExpr& expr, std::chrono::nanoseconds length,
                           std::chrono::system_clock::time_point now,
                           const date::time_zone* zone);

}  // namespace bc::alerting
