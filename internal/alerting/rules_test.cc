#include "alerting/rules.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace bc::alerting {
namespace {

db::AlertRule Stored(std::string id, std::string cond, double threshold, std::string severity,
                     std::optional<std::string> message = {}) {
  db::AlertRule r;
  r.id = std::move(id);
  r.condition = std::move(cond);
  r.threshold = threshold;
  r.severity = std::move(severity);
  r.message = std::move(message);
  return r;
}

// Which rule fires for which value and status, across stored and
// configuration rules.
TEST(Rules, FiringDecision) {
  const std::vector<db::AlertRule> warn_crit = {Stored("w", "gt", 80, "warning"),
                                                Stored("c", "gt", 90, "critical")};
  const std::vector<db::AlertRule> err_then_crit = {Stored("e", "gt", 10, "error"),
                                                    Stored("c", "gt", 10, "critical")};
  const std::vector<db::AlertRule> equal_at = {Stored("gt", "gt", 5, "info"),
                                               Stored("lt", "lt", 5, "info"),
                                               Stored("eq", "eq", 5, "warning")};
  struct Case {
    const char* name;
    std::vector<db::AlertRule> stored;
    std::string config;
    bool has_value;
    bool down;
    double value;
    const char* want_id;  // nullptr: nothing fires
    const char* want_severity;
  } cases[] = {
      {"critical above both", warn_crit, "", true, false, 95, "c", "critical"},
      {"warning between", warn_crit, "", true, false, 85, "w", "warning"},
      {"below both", warn_crit, "", true, false, 50, nullptr, nullptr},
      {"equal ranks: store order", err_then_crit, "", true, false, 11, "e", "error"},
      {"at the threshold: eq only", equal_at, "", true, false, 5, "eq", "warning"},
      {"no value, no fire", warn_crit, "", false, false, 0, nullptr, nullptr},
      {"down beats every rule", warn_crit, "", true, true, 95, "", "error"},
      {"down without value or rules", {}, "", false, true, 0, "", "error"},
      {"config error over stored warning", warn_crit, R"({"err_threshold":"85"})", true, false,
       86, "", "error"},
      {"stored before config at equal rank", {Stored("s", "gt", 1, "warning")},
       R"({"threshold":1})", true, false, 2, "s", "warning"},
      {"Critical with a capital ranks as a warning",
       {Stored("w", "gt", 1, "warning"), Stored("C", "gt", 1, "Critical")}, "", true, false, 2,
       "w", "warning"},
      {"unknown condition acts as gt", {Stored("x", "above", 3, "warning")}, "", true, false, 4,
       "x", "warning"},
      {"not a number matches nothing", warn_crit, "", true, false,
       std::numeric_limits<double>::quiet_NaN(), nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto rules = BuildEffectiveRules(c.stored, ConfigThresholdsOf(c.config));
    auto got = PickFiringRuleWithStatus(rules, c.has_value, c.down, c.value);
    if (!c.want_id) {
      EXPECT_FALSE(got) << c.name << ": fired " << got->id;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->id, c.want_id) << c.name;
    EXPECT_EQ(got->severity, c.want_severity) << c.name;
    if (c.down) {
      EXPECT_EQ(got->condition, "status_down") << c.name;
      EXPECT_EQ(got->threshold, 0) << c.name;
    }
  }
}

// The engine's decision without copying the stored rules gives the same
// rule as building the effective rules first.
TEST(Rules, FiringDecisionWithoutCopiesAgrees) {
  const std::vector<db::AlertRule> stored = {
      Stored("w1", "gt", 80, "warning", "first warning"), Stored("w2", "gt", 70, "warning"),
      Stored("e", "lt", 10, "error"), Stored("c", "gte", 95, "critical")};
  const char* configs[] = {"", R"({"threshold":60})", R"({"err_threshold":85})",
                           R"({"err_threshold":5,"warn_threshold":"75"})"};
  const double values[] = {0, 5, 7, 65, 72, 81, 86, 95, std::numeric_limits<double>::quiet_NaN()};
  for (size_t n = 0; n <= stored.size(); ++n) {
    const std::span<const db::AlertRule> some(stored.data(), n);
    for (const char* config : configs) {
      const ConfigThresholds cfg = ConfigThresholdsOf(config);
      for (double value : values) {
        for (int flags = 0; flags < 4; ++flags) {
          const bool has_value = flags & 1, down = flags & 2;
          auto want = PickFiringRuleWithStatus(BuildEffectiveRules(some, cfg), has_value, down, value);
          auto got = PickFiringRuleFor(some, cfg, has_value, down, value);
          const std::string what = std::to_string(n) + " stored, " + config + ", value " +
                                   std::to_string(value) + ", flags " + std::to_string(flags);
          ASSERT_EQ(got.has_value(), want.has_value()) << what;
          if (!want) continue;
          EXPECT_EQ(got->id, want->id) << what;
          EXPECT_EQ(got->condition, want->condition) << what;
          EXPECT_EQ(got->threshold, want->threshold) << what;
          EXPECT_EQ(got->severity, want->severity) << what;
          EXPECT_EQ(got->message, want->message) << what;
        }
      }
    }
  }
}

TEST(Rules, ConfigurationThresholds) {
  struct Case {
    const char* config;
    std::vector<std::pair<double, const char*>> want;  // threshold, severity; all "gt"
  } cases[] = {
      {R"({"warn_threshold":"70","threshold":50})", {{70, "warning"}}},
      {R"({"threshold":" 50 "})", {{50, "warning"}}},
      {R"({"err_threshold":null})", {{0, "error"}}},
      {R"({"threshold":true})", {}},
      {R"({"err_threshold":90,"warn_threshold":"x","threshold":"60"})",
       {{90, "error"}, {60, "warning"}}},
      {R"({"threshold":""})", {}},
      {R"({"threshold":"NaN"})", {}},
      {R"({"threshold":1e999})", {}},
      {R"([1,2])", {}},
      {"not json", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto rules = SynthesizeConfigRules(ConfigThresholdsOf(c.config));
    ASSERT_EQ(rules.size(), c.want.size()) << c.config;
    for (size_t i = 0; i < rules.size(); ++i) {
      EXPECT_EQ(rules[i].condition, "gt") << c.config;
      EXPECT_EQ(rules[i].threshold, c.want[i].first) << c.config;
      EXPECT_EQ(rules[i].severity, c.want[i].second) << c.config;
      EXPECT_TRUE(rules[i].id.empty() && !rules[i].message) << c.config;
    }
  }
}

TEST(Rules, ConditionsAtTheThreshold) {
  struct Case {
    const char* cond;
    bool below, at, above;
  } cases[] = {
      {"gt", false, false, true},  {"gte", false, true, true}, {"lt", true, false, false},
      {"lte", true, true, false},  {"eq", false, true, false}, {"other", false, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchCondition(c.cond, 4, 5), c.below) << c.cond;
    EXPECT_EQ(MatchCondition(c.cond, 5, 5), c.at) << c.cond;
    EXPECT_EQ(MatchCondition(c.cond, 6, 5), c.above) << c.cond;
  }
}

TEST(Rules, DownStatuses) {
  for (const char* s : {"crit", "down", "error", "critical"}) EXPECT_TRUE(StatusIsDown(s)) << s;
  for (const char* s : {"warn", "unknown", "ok", "Down"}) EXPECT_FALSE(StatusIsDown(s)) << s;
}

TEST(Rules, MessageTexts) {
  const EffectiveRule gt100{"r", "gt", 100, "warning", std::nullopt};
  const EffectiveRule small{"r", "lt", 0.00001234, "warning", std::nullopt};
  const EffectiveRule down{"", "status_down", 0, "error", std::nullopt};
  struct Case {
    EffectiveRule rule;
    double value;
    const char *device, *address, *sensor;
    const char* want;
  } cases[] = {
      {gt100, 123.456, "", "10.0.0.5", "ping", "10.0.0.5 / ping: value=123.5 gt threshold=100"},
      {gt100, 12345.6, "core", "10.0.0.5", "", "core / sensor: value=1.235e+04 gt threshold=100"},
      {small, 0.000001, "", "", "cpu", "device / cpu: value=1e-06 lt threshold=1.234e-05"},
      {down, 0, "core", "", "http", "core / http is down (no response)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildAlertMessage(c.rule, c.value, c.device, c.address, c.sensor), c.want);
  }
  EXPECT_EQ(RecoveryMessage("", "", ""), "device / sensor recovered");
}

}  // namespace
}  // namespace bc::alerting
