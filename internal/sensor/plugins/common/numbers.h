// Reading numbers out of text that a monitored peer sent.
#pragma once

#include <optional>
#include <string_view>

namespace bc::plugins {

// The text as one floating-point number in decimal or exponent notation
// (optional sign, digits with an optional point, optional exponent; also the
// words inf, infinity and nan). The whole text must be the number: no blanks
// around it. Results that are not finite (inf, nan, overflow) give nullopt,
// since no measurement can carry them.
std::optional<double> ParseFloat(std::string_view s);

}  // namespace bc::plugins
