// The severity vocabulary as every gate and sender reads it.
//
// Alerts carry "info", "warning", "error" or "critical"; older settings
// also say "warn" (the default minimum of browser push subscriptions).
// SeverityRank is the one ranking behind every minimum-severity gate
// (channels, push subscriptions) and the rule choice of the alert engine;
// SeverityStyleOf is the one table behind the senders' colours and
// priorities. Both compare texts exactly: "Critical" is no known severity.
#pragma once

#include <string_view>

namespace bc::notify {

// "info" 1; "warn" and "warning" 2; "error" and "critical" 3; any other
// text, the empty one included, 2.
int SeverityRank(std::string_view severity);

// Rank of `severity` at least the rank of `minimum`.
inline bool SeverityAtLeast(std::string_view severity, std::string_view minimum) {
  return SeverityRank(severity) >= SeverityRank(minimum);
}

// How the chat and incident services show a severity.
struct SeverityStyle {
  const char* teams_color;    // Teams accent colour
  int discord_color;          // the same colour as an integer
  const char* teams_style;    // Teams container style
  const char* pagerduty;      // PagerDuty event severity
  const char* opsgenie;       // Opsgenie priority
};

// Rows for "info", "warn", "warning", "error", "critical", "resolve" and
// "resolved"; every other text gets the neutral row.
const SeverityStyle& SeverityStyleOf(std::string_view severity);

}  // namespace bc::notify
