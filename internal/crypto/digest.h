// Digests and random texts for secrets that the system hands out once and
// afterwards recognises only by their digest: API keys, push ingest tokens,
// invitation and password-reset tokens.
//
// Thread-safety: stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace bc::crypto {

// The lower-case hexadecimal SHA-256 of `data` (64 characters).
std::string Sha256Hex(std::string_view data);

// `nbytes` bytes of the cryptographic random source as lower-case
// hexadecimal text (2 * nbytes characters). Fails only when the random
// source does: "random source failed".
StatusOr<std::string> RandomHex(size_t nbytes);

// Compares two texts in time that depends only on their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace bc::crypto
