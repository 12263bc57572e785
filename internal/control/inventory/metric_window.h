// The time windows of the metric read routes.
//
// Pure functions; safe from any number of threads.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/timefmt.h"

namespace bc::control {

// The `hours` query parameter: a decimal whole number read from the start of
// the text (leading white space skipped, an optional sign, anything after
// the digits ignored). No number, or one below 1, gives 1; a number too
// large for 64 bits reads as the largest one.
int64_t ParseHours(std::string_view text);

// The instant `hours` hours before `end`; a span reaching past the zero
// instant (year 1) starts there.
Time HoursBefore(const Time& end, int64_t hours);

}  // namespace bc::control
