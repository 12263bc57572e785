#include "alerting/rules.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "base/strings.h"
#include "notify/severity.h"

namespace bc::alerting {

bool IsKnownCondition(std::string_view condition) {
  return std::find(std::begin(kConditions), std::end(kConditions), condition) !=
         std::end(kConditions);
}

bool StatusIsDown(std::string_view status) {
  return status == "crit" || status == "down" || status == "error" || status == "critical";
}

ConfigThresholds ConfigThresholdsOf(std::string_view document) {
  ConfigThresholds out;
  if (document.empty()) return out;
  auto doc = nlohmann::json::parse(document, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return out;
  auto member = [&](const char* key) {
    auto it = doc.find(key);
    return it == doc.end() ? std::string() : it->dump();
  };
  out.err_threshold = member("err_threshold");
  out.warn_threshold = member("warn_threshold");
  out.threshold = member("threshold");
  return out;
}

std::optional<double> ParseConfigNumber(std::string_view raw_member) {
  if (raw_member.empty()) return std::nullopt;
  auto v = nlohmann::json::parse(raw_member, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  if (v.is_null()) return 0.0;
  if (v.is_number()) {
    double d = v.get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  if (!v.is_string()) return std::nullopt;
  const std::string text(TrimSpace(v.get_ref<const std::string&>()));
  if (text.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(d)) {
    return std::nullopt;
  }
  return d;
}

std::vector<EffectiveRule> SynthesizeConfigRules(const ConfigThresholds& cfg) {
  std::vector<EffectiveRule> out;
  if (auto err = ParseConfigNumber(cfg.err_threshold)) {
    out.push_back({"", "gt", *err, "error", std::nullopt});
  }
  auto warn = ParseConfigNumber(cfg.warn_threshold);
  if (!warn) warn = ParseConfigNumber(cfg.threshold);
  if (warn) out.push_back({"", "gt", *warn, "warning", std::nullopt});
  return out;
}

std::vector<EffectiveRule> BuildEffectiveRules(std::span<const db::AlertRule> stored,
                                               const ConfigThresholds& cfg) {
  std::vector<EffectiveRule> out;
  out.reserve(stored.size() + 2);
  for (const auto& r : stored) {
    out.push_back({r.id, r.condition, r.threshold, r.severity, r.message});
  }
  for (auto& r : SynthesizeConfigRules(cfg)) out.push_back(std::move(r));
  return out;
}

bool MatchCondition(std::string_view condition, double value, double threshold) {
  if (std::isnan(value)) return false;
  if (condition == "eq") return value == threshold;
  if (condition == "lt") return value < threshold;
  if (condition == "gte") return value >= threshold;
  if (condition == "lte") return value <= threshold;
  return value > threshold;  // "gt" and anything unknown
}

namespace {

// The first rule of `rules` whose condition holds and whose rank is above
// `best_rank` and every earlier holding rule's; raises `best_rank` to it.
// Stored and effective rules alike (the same members).
template <typename Rule>
const Rule* FirstOfHighestRank(std::span<const Rule> rules, double value, int& best_rank) {
  const Rule* best = nullptr;
  for (const auto& r : rules) {
    const int rank = notify::SeverityRank(r.severity);
    if (rank > best_rank && MatchCondition(r.condition, value, r.threshold)) {
      best = &r;
      best_rank = rank;
    }
  }
  return best;
}

EffectiveRule StatusDownRule() {
  return EffectiveRule{"", std::string(kStatusDownCondition), 0, "error", std::nullopt};
}

}  // namespace

std::optional<EffectiveRule> PickFiringRule(std::span<const EffectiveRule> rules, double value) {
  // The first holding rule of the highest rank: a stable sort by rank, then
  // the first match, without copying the rules.
  int rank = 0;
  const EffectiveRule* best = FirstOfHighestRank(rules, value, rank);
  if (!best) return std::nullopt;
  return *best;
}

std::optional<EffectiveRule> PickFiringRuleWithStatus(std::span<const EffectiveRule> rules,
                                                      bool has_value, bool down, double value) {
  if (down) return StatusDownRule();
  if (!has_value) return std::nullopt;
  return PickFiringRule(rules, value);
}

std::optional<EffectiveRule> PickFiringRuleFor(std::span<const db::AlertRule> stored,
                                               const ConfigThresholds& cfg, bool has_value,
                                               bool down, double value) {
  if (down) return StatusDownRule();
  if (!has_value) return std::nullopt;
  // The stored rules come first: a configuration rule wins only with a
  // higher rank.
  int rank = 0;
  const db::AlertRule* from_store = FirstOfHighestRank(stored, value, rank);
  const auto config = SynthesizeConfigRules(cfg);
  const EffectiveRule* from_config =
      FirstOfHighestRank(std::span<const EffectiveRule>(config), value, rank);
  if (from_config) return *from_config;
  if (!from_store) return std::nullopt;
  return EffectiveRule{from_store->id, from_store->condition, from_store->threshold,
                       from_store->severity, from_store->message};
}

std::string EntityLabel(std::string_view device_name, std::string_view device_address) {
  if (!device_name.empty()) return std::string(device_name);
  if (!device_address.empty()) return std::string(device_address);
  return "device";
}

std::string SensorLabel(std::string_view sensor_name) {
  return sensor_name.empty() ? std::string("sensor") : std::string(sensor_name);
}

std::string BuildAlertMessage(const EffectiveRule& rule, double value,
                              std::string_view device_name, std::string_view device_address,
                              std::string_view sensor_name) {
  const std::string device = EntityLabel(device_name, device_address);
  const std::string sensor = SensorLabel(sensor_name);
  if (rule.condition == kStatusDownCondition) {
    return fmt::format("{} / {} is down (no response)", device, sensor);
  }
  return fmt::format("{} / {}: value={} {} threshold={}", device, sensor, FormatG(value, 4),
                     rule.condition, FormatG(rule.threshold, 4));
}

std::string RecoveryMessage(std::string_view device_name, std::string_view device_address,
                            std::string_view sensor_name) {
  return fmt::format("{} / {} recovered", EntityLabel(device_name, device_address),
                     SensorLabel(sensor_name));
}

}  // namespace bc::alerting
