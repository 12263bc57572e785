// "exec": runs a local command, without a shell, and takes named values from
// the JSON document that it prints on standard output.
#pragma once

#include <memory>

#include "sensor/plugin.h"

namespace bc::plugins::exec {

std::unique_ptr<sensor::Plugin> New();

}  // namespace bc::plugins::exec
