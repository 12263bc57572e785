// Raw secrets for sensor agents: API keys and push-sensor ingest tokens.
#pragma once

#include <string>

#include "base/error.h"

namespace bc::control {

struct RawKey {
  std::string key;     // 64 lower-case hexadecimal characters
  std::string digest;  // HashKey(key)
};

// 32 bytes of the cryptographic random source as hexadecimal text, with its
// digest. Fails only when the random source does.
StatusOr<RawKey> GenerateRawKey();

}  // namespace bc::control
