// "disk": how full the volume that holds a path is.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sensor/plugin.h"

namespace bc::plugins::disk {

std::unique_ptr<sensor::Plugin> New();

// The result for a volume of `total` bytes with `free` bytes available, with
// inclusive thresholds in percent.
sensor::Result Evaluate(const std::string& path, uint64_t total, uint64_t free, double warn_pct,
                        double crit_pct);

}  // namespace bc::plugins::disk
