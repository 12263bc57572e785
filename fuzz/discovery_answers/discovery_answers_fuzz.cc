// What a scanned host answers the discovery probe: its sysObjectID (first
// part) and sysDescr (second part), read into a device kind.
#include <algorithm>
#include <string>

#include "common/fuzz_input.h"
#include "discovery/classify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = bc::fuzz::Parts(bc::fuzz::Text(data, size), 2);
  std::string kind = bc::discovery::FingerprintDevice(parts[0], parts[1]);
  std::string lower(parts[1]);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  (void)bc::discovery::ClassifyByDescr(lower, kind);
  return 0;
}
