// "pushsensor": the placeholder check of sensors fed by push ingest. It
// measures nothing and always reports "unknown".
#pragma once

#include <memory>

#include "sensor/plugin.h"

namespace bc::plugins::pushsensor {

std::unique_ptr<sensor::Plugin> New();

}  // namespace bc::plugins::pushsensor
