// The Redis answer reader of the "redis" check: the real check runs against a
// loopback server that answers its AUTH, SELECT, PING and GET with the
// input, then ends its side and drains what the check still sends.
#include <string>

#include "common/fuzz_input.h"
#include "common/responder.h"
#include "sensor/plugins/redis/redis.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto plugin = bc::plugins::redis::New();
  bc::fuzz::Peer().Set(bc::fuzz::Text(data, size));
  bc::sensor::Params params = {{"port", std::to_string(bc::fuzz::Peer().port())},
                               {"password", "pw"},
                               {"db", "2"},
                               {"get_key", "k"},
                               {"timeout_ms", "2000"}};
  (void)plugin->Check(bc::Context::Background(), "127.0.0.1", params);
  return 0;
}
