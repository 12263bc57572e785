// "docker": runs a container through the docker command-line tool and takes
// named values from the JSON document that it prints on standard output.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "sensor/plugin.h"

namespace bc::plugins::docker {

std::unique_ptr<sensor::Plugin> New();

// The arguments of the docker tool for a config_json parameter, or the
// configuration error.
StatusOr<std::vector<std::string>> ArgvForConfig(const sensor::Params& params);

}  // namespace bc::plugins::docker
