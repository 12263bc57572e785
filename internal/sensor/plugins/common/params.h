// Shared helpers of the check plugins: the parameter reading rules, the
// host-and-port rule, the config_json decoding rules and message formatting.
// Each plugin picks, for each of its keys, the rule that key follows.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "sensor/plugin.h"

namespace bc::plugins {

// Parameter reading rules. Each returns the default when the key is missing
// or the text does not follow the rule.
std::string PlainText(const sensor::Params& p, const std::string& key, std::string def);
std::string TrimmedText(const sensor::Params& p, const std::string& key, std::string def);
int64_t PositiveInt(const sensor::Params& p, const std::string& key, int64_t def);
int64_t TrimmedPositiveInt(const sensor::Params& p, const std::string& key, int64_t def);
int64_t DigitCount(const sensor::Params& p, const std::string& key, int64_t def);
int64_t SignedInt(const sensor::Params& p, const std::string& key, int64_t def);
int64_t TrimmedSignedInt(const sensor::Params& p, const std::string& key, int64_t def);
double DecimalNumber(const sensor::Params& p, const std::string& key, double def);
bool Switch(const sensor::Params& p, const std::string& key, bool def);

// "[target]:port" when the target holds a colon (IPv6 literal), else
// "target:port".
std::string JoinHostPort(std::string_view host, int64_t port);

// Reads the config_json parameter: nullopt error text rules of the
// conventions ("config_json param is required", "decode: ..."). On success
// the parsed object (a JSON value of any type; callers check it is an object
// where their fields need one).
StatusOr<nlohmann::json> DecodeConfigJSON(const sensor::Params& p);

// DecodeConfigJSON for plugins whose configuration is an object: any other
// JSON value than an object or null fails with "decode: ...". null gives an
// empty object (every field at its zero value).
StatusOr<nlohmann::json> DecodeConfigObject(const sensor::Params& p);

// Case-insensitive member lookup of a decoded configuration object; nullptr
// when absent.
const nlohmann::json* FieldFold(const nlohmann::json& obj, std::string_view name);

// Typed field readers over FieldFold. A present field of the wrong JSON type
// is an error whose text names the field ("decode: ..." is added by the
// caller). Missing fields give the zero value.
StatusOr<std::string> FieldString(const nlohmann::json& obj, std::string_view name);
StatusOr<double> FieldNumber(const nlohmann::json& obj, std::string_view name);
StatusOr<int64_t> FieldInt(const nlohmann::json& obj, std::string_view name);
StatusOr<bool> FieldBool(const nlohmann::json& obj, std::string_view name);
// nullopt when the field is missing or null.
StatusOr<std::optional<bool>> FieldOptionalBool(const nlohmann::json& obj, std::string_view name);
// A list of texts (null items give empty texts).
StatusOr<std::vector<std::string>> FieldStringList(const nlohmann::json& obj, std::string_view name);
// A map of text to text (null values give empty texts).
StatusOr<std::map<std::string, std::string>> FieldStringMap(const nlohmann::json& obj,
                                                            std::string_view name);

// The "channels" list of a script's JSON output: a list of {"name",
// "value"} objects (a null item gives an empty name and 0). Absent or null
// gives an empty list; a wrong shape gives the reason as the error text.
StatusOr<std::vector<std::pair<std::string, double>>> ReadChannelList(const nlohmann::json& doc);

// "%.1f", "%.0f" and "%.4g" the way the system prints them.
std::string Fixed(double v, int decimals);
std::string Sig4(double v);  // "%.4g"

// Time limits taken from configuration, held within ten years either way so
// that no deadline arithmetic overflows.
std::chrono::milliseconds LimitMillis(int64_t ms);
std::chrono::seconds LimitSeconds(int64_t s);

// Milliseconds from a nanosecond span, as the conventions define times.
inline double Millis(int64_t ns) { return static_cast<double>(ns) / 1e6; }

// The result every plugin gives when it cannot carry out the check.
sensor::Result Unknown(std::string message);

// A result with the given fields and no channels.
sensor::Result MakeResult(std::string status, double value, std::string unit, std::string message);

}  // namespace bc::plugins
