// The built-in check plugins, one entry per type, in one explicit table.
#pragma once

#include <memory>
#include <vector>

#include "sensor/plugin.h"

namespace bc::plugins {

// A fresh instance of every built-in plugin.
std::vector<std::unique_ptr<sensor::Plugin>> Builtin();

}  // namespace bc::plugins
