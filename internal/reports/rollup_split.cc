#include "reports/rollup_split.h"

namespace bc::reports {

RollupSplit SplitAtHours(const TimeRange& r) {
  const Time from = r.from.UTC();
  const Time to = r.to.UTC();
  auto floor_hour = [](int64_t s) { return s >= 0 ? s / 3600 * 3600 : (s - 3599) / 3600 * 3600; };
  int64_t first = floor_hour(from.unix_sec);
  if (first < from.unix_sec || from.nsec > 0) first += 3600;  // the first whole hour
  int64_t last = floor_hour(to.unix_sec);                       // the end of the last one
  if (first > last) return RollupSplit{from, to, to, to};
  return RollupSplit{from, Time{first, 0, 0}, Time{last, 0, 0}, to};
}

}  // namespace bc::reports
