// The checks that a new sensor's configuration passes before it is stored:
// the shape of custom-script configurations and the push-sensor ingest
// token hash.
//
// Pure functions without state; safe from any number of threads.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace bc::control {

// True for exactly "exec", "httpjson", "promscrape" and "pushsensor": the
// plugins that read their whole configuration from the "config_json"
// parameter of the check list.
bool IsCustomScriptPlugin(std::string_view plugin);

// Checks a configuration (JSON bytes, possibly empty) for the sensor type.
// Every non-empty configuration must be a JSON object ("config must be a
// JSON object"); "exec", "httpjson" and "promscrape" must also carry what
// their plugins need. The error's text is the answer's message.
Status ValidateCustomScriptConfig(std::string_view sensor_type, std::string_view config);

// The configuration with the member "push_ingest_token_hash" set to `hash`:
// compact, members in byte order of their names. An empty configuration
// gives an object with that member alone.
StatusOr<std::string> InjectPushTokenHash(std::string_view config, std::string_view hash);

}  // namespace bc::control
