// The JSONPath subset of the "httpjson" check: an expression (first part)
// evaluated on a fetched document (second part), and the number read from
// what it picks.
#include "base/json.h"
#include "common/fuzz_input.h"
#include "sensor/plugins/httpjson/jsonpath.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = bc::fuzz::Parts(bc::fuzz::Text(data, size), 2);
  auto doc = bc::ParseJson(parts[1]);
  nlohmann::json empty;
  const nlohmann::json& d = doc ? *doc : empty;
  auto picked = bc::plugins::httpjson::EvaluatePath(parts[0], d);
  if (picked) (void)bc::plugins::httpjson::CoerceFloat(**picked);
  return 0;
}
