// CheckConfig: one check as the scheduler runs it. Configuration sync builds
// these from its source; the scheduler keys them by sensor id.
#pragma once

#include <chrono>
#include <string>

#include "sensor/plugin.h"

namespace bc::sensor {

struct CheckConfig {
  std::string sensor_id;  // key of the check in the scheduler
  std::string target;     // handed to Check unchanged
  std::string plugin;     // registry name of the plugin
  Params params;          // handed to Check unchanged
  // Time between runs; zero or less means the scheduler's default.
  std::chrono::nanoseconds interval{0};
  // Time-out of one run; zero or less means the derived time-out.
  std::chrono::nanoseconds timeout{0};
};

}  // namespace bc::sensor
