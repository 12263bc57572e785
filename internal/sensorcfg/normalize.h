// Sensor configuration normalisation: turns a sensor's stored free-form JSON
// configuration into what a check plugin reads, a target and a flat map of
// text parameters.
//
// Pure functions without state; safe to call from any number of threads.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace bc::sensorcfg {

struct Normalized {
  std::string target;                         // empty when the config gives none
  std::map<std::string, std::string> params;  // always present, possibly empty
};

// Reads the configuration (JSON bytes, possibly empty). Members of "params"
// with scalar values become parameters; every other top-level scalar member
// but "target" and "params" becomes a parameter unless "params" already gave
// one of that name. A "target" that is a JSON text is the target. An unusable
// configuration gives an empty target and an empty map; no error.
Normalized Normalize(std::string_view config);

// The text of a JSON scalar: a text gives itself, booleans "true"/"false",
// numbers their decimal form (whole values without fraction or exponent,
// others in plain notation with the fewest digits that read back the same).
// Null, arrays and objects give nullopt.
std::optional<std::string> ScalarToString(const nlohmann::json& v);

}  // namespace bc::sensorcfg
