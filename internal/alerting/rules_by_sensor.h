// The enabled rules of one evaluation pass, grouped by the sensor they name,
// for looking up every sensor of the pass.
//
// A pass looks up each of its sensors once, most of them without rules, so
// the look-up must stay cheap when the sensors run into the hundred
// thousands: the groups sit in one array, indexed by an open-addressing
// table of the ids' hashes, and a sensor without rules costs a probe or
// two of that table without touching any rule.
//
// Thread-safety: immutable once built; safe to read from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "db/records.h"

namespace bc::alerting {

class RulesBySensor {
 public:
  RulesBySensor() = default;
  // Takes the rules in their given order; rules without a sensor are left
  // out.
  explicit RulesBySensor(std::vector<db::AlertRule> rules);

  // The rules of one sensor, in the order they were given; empty for a
  // sensor without rules.
  std::span<const db::AlertRule> Of(std::string_view sensor_id) const;

 private:
  struct Group {
    uint64_t hash;
    uint32_t begin, end;  // range in rules_
  };
  // The slot of the group with this hash for which `same` holds, or the
  // free slot where it would go.
  template <typename Same>
  size_t Slot(uint64_t hash, Same same) const;

  std::vector<db::AlertRule> rules_;  // grouped by sensor, groups in order of first appearance
  std::vector<Group> groups_;
  std::vector<uint32_t> slots_;  // 1 + index into groups_; 0 is a free slot
};

}  // namespace bc::alerting
