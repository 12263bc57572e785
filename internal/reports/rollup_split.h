// Counting measurements over a long range through the hourly roll-up: the
// whole UTC hours inside the range come from `metrics_hourly` (one row per
// sensor, channel and hour, with its sample count), the partial hours at the
// two ends from the raw rows of `metrics`. The sum equals a count of the raw
// rows while both hold the same samples (the roll-up takes in rows stored
// late for hours it has already rolled up, see db/timeseries.h), and stays
// right after the raw rows have aged out (90 days) as long as the roll-up
// keeps them (365 days).
#pragma once

#include "base/timefmt.h"
#include "reports/range.h"

namespace bc::reports {

// Raw rows: [from, head_end) and [tail_start, to); roll-up buckets:
// head_end <= bucket < tail_start. All in UTC.
struct RollupSplit {
  Time from, head_end, tail_start, to;
};

RollupSplit SplitAtHours(const TimeRange& r);

}  // namespace bc::reports
