#include "alerting/rules_by_sensor.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bc::alerting {
namespace {

db::AlertRule Rule(std::string id, std::optional<std::string> sensor) {
  db::AlertRule r;
  r.id = std::move(id);
  r.sensor_id = std::move(sensor);
  return r;
}

std::vector<std::string> Ids(std::span<const db::AlertRule> rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(r.id);
  return out;
}

// Interleaved sensors keep their own rules in the given order; rules
// without a sensor are dropped; an unknown sensor has none.
TEST(RulesBySensor, GroupsInGivenOrder) {
  RulesBySensor by(std::vector<db::AlertRule>{Rule("a1", "s-a"), Rule("b1", "s-b"),
                                               Rule("none", std::nullopt), Rule("a2", "s-a"),
                                               Rule("c1", "s-c"), Rule("b2", "s-b"),
                                               Rule("a3", "s-a")});
  EXPECT_EQ(Ids(by.Of("s-a")), (std::vector<std::string>{"a1", "a2", "a3"}));
  EXPECT_EQ(Ids(by.Of("s-b")), (std::vector<std::string>{"b1", "b2"}));
  EXPECT_EQ(Ids(by.Of("s-c")), (std::vector<std::string>{"c1"}));
  EXPECT_TRUE(by.Of("s-d").empty());
  EXPECT_TRUE(by.Of("").empty());
  EXPECT_TRUE(RulesBySensor().Of("s-a").empty());
  EXPECT_TRUE(RulesBySensor(std::vector<db::AlertRule>{}).Of("s-a").empty());
}

// Many sensors (the table wraps and probes collide): every sensor finds
// exactly its own rules.
TEST(RulesBySensor, ManySensorsAgainstAMap) {
  std::vector<db::AlertRule> rules;
  std::map<std::string, std::vector<std::string>> want;
  for (int i = 0; i < 5000; ++i) {
    std::string sensor = "sensor-" + std::to_string(i * 7919 % 3001);
    std::string id = "rule-" + std::to_string(i);
    want[sensor].push_back(id);
    rules.push_back(Rule(id, sensor));
  }
  RulesBySensor by(std::move(rules));
  for (const auto& [sensor, ids] : want) EXPECT_EQ(Ids(by.Of(sensor)), ids) << sensor;
  for (int i = 3001; i < 3100; ++i) EXPECT_TRUE(by.Of("sensor-" + std::to_string(i)).empty());
}

}  // namespace
}  // namespace bc::alerting
