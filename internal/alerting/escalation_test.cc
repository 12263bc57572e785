// The escalation scheduler's decisions without a database: which steps fall
// due, when the last step repeats, and how a tick's plan orders and limits
// the alerts it acts on.
#include "alerting/escalation.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace bc::alerting {
namespace {

using namespace std::chrono;

const Time kNow = *ParseRFC3339("2024-05-01T12:00:00Z");

Time Ago(nanoseconds d) { return Time::FromUnixNano(kNow.UnixNano() - d.count()); }

std::vector<EscalationStep> Delays(std::initializer_list<int64_t> minutes) {
  std::vector<EscalationStep> out;
  for (auto m : minutes) out.push_back({m, {"c" + std::to_string(out.size() + 1)}});
  return out;
}

TEST(EscalationSteps, StepsDueAfterTheTrigger) {
  struct Case {
    const char* name;
    std::vector<EscalationStep> steps;
    nanoseconds elapsed;
    int level;
    std::vector<int> want;
  } cases[] = {
      {"first step at once", Delays({0, 10, 30}), 0s, 0, {1}},
      {"second not yet", Delays({0, 10, 30}), 9min + 59s, 1, {}},
      {"second on time", Delays({0, 10, 30}), 10min, 1, {2}},
      {"old alert gets every overdue step in order", Delays({0, 10, 30}), 45min, 0, {1, 2, 3}},
      {"falling delays fire together", Delays({10, 5}), 5min, 0, {1, 2}},
      {"nothing before the first delay", Delays({5}), 4min, 0, {}},
      {"policy shortened below the level", Delays({0, 10}), 60min, 3, {}},
      {"alert from the future", Delays({0}), -1min, 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StepsToFire(c.steps, c.elapsed, c.level), c.want) << c.name;
  }
}

TEST(EscalationSteps, LastStepRepeatsOnItsOwnDelay) {
  EscalationPolicy every15{"t", Delays({0, 15}), true};
  EscalationPolicy every0{"t", Delays({0}), true};
  EscalationPolicy once{"t", Delays({0, 15}), false};
  struct Case {
    const char* name;
    const EscalationPolicy& policy;
    int level;
    std::optional<Time> last;
    bool want;
  } cases[] = {
      {"interval passed", every15, 2, Ago(15min), true},
      {"interval not yet passed", every15, 2, Ago(14min + 59s), false},
      {"not at the last step yet", every15, 1, Ago(60min), false},
      {"never escalated", every15, 2, std::nullopt, false},
      {"policy does not repeat", once, 2, Ago(60min), false},
      {"shortened policy repeats its last step", every15, 5, Ago(15min), true},
      {"a zero delay repeats once a minute", every0, 1, Ago(59s), false},
      {"a zero delay after a minute", every0, 1, Ago(1min), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShouldRepeatLast(c.policy, c.level, c.last, kNow), c.want) << c.name;
  }
}

TEST(EscalationSteps, StoredStepsThatCannotBeReadHaveNoSteps) {
  EXPECT_EQ(ParseEscalationSteps(R"([{"after_minutes":5,"channel_ids":["a","b"],"x":1},{}])").size(), 2u);
  for (const char* raw : {"", "null", "{}", "[1]", R"([{"after_minutes":2.5}])", R"([{"after_minutes":-1}])",
                          R"([{"channel_ids":"a"}])", "[", R"([{"after_minutes":"5"}])"}) {
    EXPECT_TRUE(ParseEscalationSteps(raw).empty()) << raw;
  }
}

TEST(EscalationSteps, PollInterval) {
  struct Case {
    const char* value;  // null: unset
    seconds want;
  } cases[] = {{nullptr, 30s}, {"0", 30s}, {"-5", 30s}, {"ten", 30s}, {"10", 10s}};
  for (const auto& c : cases) {
    if (c.value) {
      setenv("BRINDLECOT_ESCALATION_POLL_SECS", c.value, 1);
    } else {
      unsetenv("BRINDLECOT_ESCALATION_POLL_SECS");
    }
    EXPECT_EQ(EscalationPollEvery(), c.want) << (c.value ? c.value : "unset");
  }
  unsetenv("BRINDLECOT_ESCALATION_POLL_SECS");
}

OpenEscalatableAlert Alert(std::string id, Time triggered, int level = 0, std::optional<Time> last = {},
                           std::string policy = "p") {
  OpenEscalatableAlert a;
  a.id = std::move(id);
  a.tenant_id = "t";
  a.message = "disk full";
  a.triggered_at = triggered;
  a.level = level;
  a.last_escalated_at = last;
  a.policy_id = std::move(policy);
  return a;
}

std::vector<std::string> Ids(const EscalationPlan& plan) {
  std::vector<std::string> out;
  for (const auto& a : plan.actions) out.push_back(a.alert_id + "/" + std::to_string(a.level));
  return out;
}

TEST(EscalationPlanning, ActionsCarryTheStateTheyAreClaimedFrom) {
  std::map<std::string, EscalationPolicy> policies{{"p", {"t", Delays({0, 10, 30}), true}}};
  const Time last = Ago(70min);
  auto plan = PlanEscalations({Alert("old", Ago(30min)), Alert("rep", Ago(90min), 3, last)}, kNow, policies, 500);
  ASSERT_EQ(Ids(plan), (std::vector<std::string>{"rep/3", "old/1", "old/2", "old/3"}))
      << "the repeat fell due 40 minutes ago, the old alert's first step 30 minutes ago";
  const auto& rep = plan.actions[0];
  EXPECT_EQ(rep.step.channel_ids, std::vector<std::string>{"c3"}) << "the last step repeats";
  EXPECT_EQ(rep.from_level, 3);
  EXPECT_TRUE(rep.from_last && rep.from_last->Equal(last));
  EXPECT_EQ(plan.actions[1].from_level, 0);
  EXPECT_FALSE(plan.actions[1].from_last);
  EXPECT_EQ(plan.actions[3].from_level, 2) << "each step is claimed from the one before";
  EXPECT_TRUE(plan.actions[3].from_last && plan.actions[3].from_last->Equal(kNow));
}

TEST(EscalationPlanning, AlertsWithNothingDueTakeNoPlaceUnderTheLimit) {
  std::map<std::string, EscalationPolicy> policies{
      {"p", {"t", Delays({0}), false}},
      {"empty", {"t", {}, true}},
      {"foreign", {"other", Delays({0}), false}},
  };
  std::vector<OpenEscalatableAlert> alerts;
  // Older alerts that are done, have no usable policy or are not yet due.
  for (int i = 0; i < 4; ++i) alerts.push_back(Alert("done" + std::to_string(i), Ago(90min), 1, Ago(89min)));
  alerts.push_back(Alert("empty", Ago(90min), 0, {}, "empty"));
  alerts.push_back(Alert("foreign", Ago(90min), 0, {}, "foreign"));
  alerts.push_back(Alert("unknown", Ago(90min), 0, {}, "gone"));
  for (int i = 0; i < 5; ++i) alerts.push_back(Alert("new" + std::to_string(i), Ago(minutes(5 - i))));

  auto plan = PlanEscalations(alerts, kNow, policies, 3);
  EXPECT_EQ(Ids(plan), (std::vector<std::string>{"new0/1", "new1/1", "new2/1"}));
  EXPECT_EQ(plan.alerts_due, 5u);
  EXPECT_EQ(plan.deferred, 2u);
}

}  // namespace
}  // namespace bc::alerting
