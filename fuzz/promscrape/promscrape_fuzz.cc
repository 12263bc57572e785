// The Prometheus text exposition parser of the "promscrape" check, fed a
// scraped page.
#include "common/fuzz_input.h"
#include "sensor/plugins/promscrape/textparse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto families = bc::plugins::promscrape::ParseText(bc::fuzz::Text(data, size));
  if (!families) return 0;
  for (const auto& [name, f] : *families) {
    for (const auto& s : f.samples) (void)s.Label("le");
  }
  return 0;
}
