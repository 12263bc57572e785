// "process": the number of running processes whose image name contains a
// text.
#pragma once

#include <memory>
#include <string_view>

#include "sensor/plugin.h"

namespace bc::plugins::process {

std::unique_ptr<sensor::Plugin> New();

// True when `wanted` is non-empty and the image name or the second text
// contains it (case-sensitive).
bool ProcessMatches(std::string_view image, std::string_view second, std::string_view wanted);

}  // namespace bc::plugins::process
