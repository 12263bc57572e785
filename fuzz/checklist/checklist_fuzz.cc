// The agent's check list as the control server answers it.
#include "common/fuzz_input.h"
#include "sensor/configsync/http_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)bc::configsync::DecodeCheckList(bc::fuzz::Text(data, size));
  return 0;
}
