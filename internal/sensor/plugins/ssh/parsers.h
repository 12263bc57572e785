// The command table of the "ssh" check and its output parsers.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sensor/plugin.h"

namespace bc::plugins::ssh {

// One entry of the command table: the remote command line, the unit of the
// result and the parser of the trimmed output.
struct Command {
  std::string line;
  std::string unit;
  std::function<StatusOr<sensor::Result>(std::string_view)> parse;
};

// The command for a command name (compared exactly; unknown names run as
// "cpu_load"), the sensor's script and the disk path.
Command CommandFor(const std::string& name, const std::string& script, const std::string& path);

StatusOr<double> ParseFirstNum(std::string_view out);
StatusOr<sensor::Result> ParseCustomScript(std::string_view out);

}  // namespace bc::plugins::ssh
