// The encryption walk over a sensor's stored configuration.
//
// A configuration is a JSON object whose member "params" holds the check's
// parameters; members at the top level are parameters too (the normaliser
// copies them). Every scalar under a sensitive name (crypto/fieldcrypt.h), at
// the top level and inside "params", is stored encrypted whatever its JSON
// type; empty texts and nulls stay as they are and need no key. Anything
// that is not a JSON object passes unchanged.
//
// Thread-safety: stateless.
#pragma once

#include "base/error.h"
#include "base/json.h"

namespace bc::db {

// The configuration to store. Fails with "encryptSensorConfig: %w" when a
// value cannot be encrypted (no usable key); nothing may then be stored.
StatusOr<RawJson> EncryptSensorConfig(const RawJson& config);

// The configuration to hand out. A sensitive value that does not decrypt
// (wrong key, damage, a value that was never encrypted) fails the call with
// "decryptSensorConfig: %w": it is never handed on as if it were the secret.
StatusOr<RawJson> DecryptSensorConfig(const RawJson& stored);

}  // namespace bc::db
