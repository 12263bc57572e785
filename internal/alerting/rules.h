// Threshold rules: which rules apply to a sensor, which of them fires for a
// sample, the text of a new alert and how severities rank.
//
// Pure functions: no database, no state, no clock; safe from any thread. The
// alert engine calls them once per sensor and pass. Severities rank as
// notify::SeverityRank says, the one ranking of every gate.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/records.h"

namespace bc::alerting {

// The conditions a stored rule may carry; any other text is judged as "gt".
inline constexpr std::string_view kConditions[] = {"gt", "lt", "eq", "gte", "lte"};
bool IsKnownCondition(std::string_view condition);

// The condition of the rule that fires for a sensor whose status is down.
inline constexpr std::string_view kStatusDownCondition = "status_down";

// A rule as the firing decision uses it. Rules taken from a sensor's
// configuration and the down rule have an empty id.
struct EffectiveRule {
  std::string id;
  std::string condition;
  double threshold = 0;
  std::string severity;
  std::optional<std::string> message;
};

// Exactly "crit", "down", "error" or "critical".
bool StatusIsDown(std::string_view status);

// The threshold members of a sensor's configuration, each as its raw JSON
// text ("90", "\"70\"", "null"); empty when the member is missing or the
// configuration is no JSON object.
struct ConfigThresholds {
  std::string err_threshold;
  std::string warn_threshold;
  std::string threshold;
};

// Reads the three members from a whole configuration document.
ConfigThresholds ConfigThresholdsOf(std::string_view document);

// A member's number: a JSON number, or a JSON text that (without surrounding
// white space) reads as a number; null gives 0. Anything else, and a value
// that is not finite, gives nothing.
std::optional<double> ParseConfigNumber(std::string_view raw_member);

// 0 to 2 rules, all "gt", no id, no message: "err_threshold" as "error";
// "warn_threshold", else "threshold", as "warning"; the error rule first.
std::vector<EffectiveRule> SynthesizeConfigRules(const ConfigThresholds& cfg);

// The sensor's stored rules in their given order, then its configuration's.
std::vector<EffectiveRule> BuildEffectiveRules(std::span<const db::AlertRule> stored,
                                               const ConfigThresholds& cfg);

// "eq", "gt", "lt", "gte", "lte" (any other: "gt"); a value that is not a
// number matches nothing.
bool MatchCondition(std::string_view condition, double value, double threshold);

// The rule of highest severity rank (notify::SeverityRank) whose condition holds for the value;
// among equal ranks the first in the given order.
std::optional<EffectiveRule> PickFiringRule(std::span<const EffectiveRule> rules, double value);

// Down status fires the down rule ("status_down", threshold 0, "error")
// whatever the rules; else without a value nothing fires; else
// PickFiringRule.
std::optional<EffectiveRule> PickFiringRuleWithStatus(std::span<const EffectiveRule> rules,
                                                      bool has_value, bool down, double value);

// PickFiringRuleWithStatus(BuildEffectiveRules(stored, cfg), ...) without
// copying the stored rules: the engine's decision for each of its sensors.
std::optional<EffectiveRule> PickFiringRuleFor(std::span<const db::AlertRule> stored,
                                               const ConfigThresholds& cfg, bool has_value,
                                               bool down, double value);

// Device name, else address, else "device"; sensor name, else "sensor".
std::string EntityLabel(std::string_view device_name, std::string_view device_address);
std::string SensorLabel(std::string_view sensor_name);

// The text of a new alert whose rule has no message of its own:
// "<device> / <sensor> is down (no response)" for the down rule, else
// "<device> / <sensor>: value=%.4g <condition> threshold=%.4g".
std::string BuildAlertMessage(const EffectiveRule& rule, double value,
                              std::string_view device_name, std::string_view device_address,
                              std::string_view sensor_name);

// The text of a recovery: "<device> / <sensor> recovered".
std::string RecoveryMessage(std::string_view device_name, std::string_view device_address,
                            std::string_view sensor_name);

}  // namespace bc::alerting
