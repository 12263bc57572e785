// "snmp": variables of an SNMP agent over UDP with v1, v2c or v3 (user-based
// security). Reads a list of OIDs with one GET, or walks a subtree; numbers
// become values, Counter32 and Counter64 become per-second rates and integers
// can become differences to the previous sample.
//
// Rates and differences need the previous reading, so this plugin keeps one
// table of previous samples for the whole agent. A sample is keyed by the
// target, the port and a digest of the sensor's whole parameter set besides
// the variable's name, so that two sensors that differ in any setting (port,
// community, user, OID list...) never mix their readings.
//
// The SNMP library (net-snmp) runs with its single-session API, without MIB
// loading, configuration files or persistent state, and is driven
// asynchronously so that a check ends as soon as its context does.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sensor/plugin.h"

namespace bc::plugins::snmp {

std::unique_ptr<sensor::Plugin> New();

class Plugin final : public sensor::Plugin {
 public:
  using Clock = std::chrono::steady_clock;

  // `now` reads the monotonic clock of the counter table (tests pass a fake).
  explicit Plugin(std::function<Clock::time_point()> now = Clock::now);

  std::string Name() const override { return "snmp"; }
  StatusOr<sensor::Result> Check(const Context& ctx, const std::string& target,
                                 const sensor::Params& params) override;

  // The table key of one variable read by a check with these settings.
  static std::string StateKey(const std::string& target, const sensor::Params& params,
                              const std::string& variable);

  // Stores a previous sample for `key`.
  void InjectCounter(const std::string& key, uint64_t value, Clock::time_point at);

  // The per-second rate of `reading` against the previous sample of `key`
  // (0 for the first), counting one wrap at `max` when the reading fell;
  // stores the reading as the new previous sample.
  double CounterDeltaPerSec(const std::string& key, const std::string& oid, uint64_t reading,
                            uint64_t max);

  // The difference of `value` to the previous sample of `key` (0 for the
  // first); stores the value.
  double DeltaFloat(const std::string& key, int64_t value);

 private:
  struct CounterEntry {
    uint64_t value = 0;
    Clock::time_point at;
  };

  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::map<std::string, CounterEntry> prev_val_;
};

}  // namespace bc::plugins::snmp
