// ConfigSync: keeps the scheduler in step with the agent's check source.
//
// It asks the source for the full list of checks at once and then every
// minute, registers checks that are new or whose configuration changed, and
// unregisters checks that are no longer listed. A failed fetch changes
// nothing: the checks keep running with their last configuration.
//
// Thread-safety: one task runs Start (and so every sync); the known table is
// touched by that task only.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sensor/check_config.h"

namespace bc::configsync {

// A check source. The list is always complete: every check to run.
class Source {
 public:
  virtual ~Source() = default;
  virtual StatusOr<std::vector<sensor::CheckConfig>> Fetch(const Context& ctx) = 0;
};

// The scheduler as sync sees it.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual void Register(const sensor::CheckConfig& cfg) = 0;
  virtual void Unregister(const std::string& sensor_id) = 0;
};

// "plugin|target|interval-seconds|" then "key=value;" for every parameter in
// ascending key order. Sensor id and time-out are not part of it.
std::string Fingerprint(const sensor::CheckConfig& cfg);

class ConfigSync {
 public:
  // `period` is the time between syncs (one minute; shorter in tests).
  ConfigSync(Source& src, Scheduler& sched,
             std::chrono::nanoseconds period = std::chrono::minutes(1));

  // Syncs at once, then every period, until `ctx` ends; returns then. Syncs
  // never overlap; periods that pass during a slow sync collapse into one.
  void Start(const Context& ctx);

  // One sync.
  void Sync(const Context& ctx);

  // Sensor id to the fingerprint last registered for it.
  const std::map<std::string, std::string>& known() const { return known_; }

 private:
  Source& src_;
  Scheduler& sched_;
  const std::chrono::nanoseconds period_;
  std::map<std::string, std::string> known_;
};

}  // namespace bc::configsync
