// The farm's configuration file, decoded and completed the way start-up
// does it.
#include "common/fuzz_input.h"
#include "farm/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cfg = bc::farm::DecodeConfig(bc::fuzz::Text(data, size), "farm.json");
  if (!cfg) return 0;
  cfg->ApplyDefaults();
  cfg->ApplyDefaultKey();
  return 0;
}
