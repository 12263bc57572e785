#include "alerting/rules_by_sensor.h"

#include <algorithm>
#include <bit>
#include <functional>

namespace bc::alerting {

namespace {

uint64_t HashOf(std::string_view id) { return std::hash<std::string_view>{}(id); }

}  // namespace

template <typename Same>
size_t RulesBySensor::Slot(uint64_t hash, Same same) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint32_t slot = slots_[i];
    if (slot == 0) return i;
    const Group& g = groups_[slot - 1];
    if (g.hash == hash && same(g)) return i;
  }
}

RulesBySensor::RulesBySensor(std::vector<db::AlertRule> rules) {
  // At most half the slots taken, so that probes stay short.
  slots_.assign(std::bit_ceil(std::max<size_t>(2 * rules.size(), 16)), 0);
  // First the group of every rule, counting each group's rules in `end`.
  constexpr uint32_t kNone = UINT32_MAX;
  std::vector<uint32_t> group_of(rules.size(), kNone);
  for (size_t r = 0; r < rules.size(); ++r) {
    if (!rules[r].sensor_id) continue;
    const std::string_view id = *rules[r].sensor_id;
    const uint64_t hash = HashOf(id);
    const size_t i = Slot(hash, [&](const Group& g) { return *rules[g.begin].sensor_id == id; });
    if (slots_[i] == 0) {
      // `begin` holds the group's first rule until the rules are placed.
      groups_.push_back(Group{hash, static_cast<uint32_t>(r), 0});
      slots_[i] = static_cast<uint32_t>(groups_.size());
    }
    group_of[r] = slots_[i] - 1;
    ++groups_[slots_[i] - 1].end;
  }
  // Then each group's range, and the rules moved into place in their order.
  uint32_t at = 0;
  for (auto& g : groups_) {
    const uint32_t count = g.end;
    g.begin = at;
    g.end = at;  // grows to begin + count as the rules are placed
    at += count;
  }
  rules_.resize(at);
  for (size_t r = 0; r < rules.size(); ++r) {
    if (group_of[r] == kNone) continue;
    rules_[groups_[group_of[r]].end++] = std::move(rules[r]);
  }
}

std::span<const db::AlertRule> RulesBySensor::Of(std::string_view sensor_id) const {
  if (slots_.empty()) return {};
  const size_t i = Slot(HashOf(sensor_id), [&](const Group& g) {
    return *rules_[g.begin].sensor_id == sensor_id;
  });
  if (slots_[i] == 0) return {};
  const Group& g = groups_[slots_[i] - 1];
  return std::span<const db::AlertRule>(rules_.data() + g.begin, g.end - g.begin);
}

}  // namespace bc::alerting
