// Field encryption of sensor secrets.
//
// Sensitive sensor parameters (passwords, SNMP communities and pass phrases,
// shared secrets) are kept encrypted at rest with AES-256-GCM. An encrypted
// value is the standard base64 text (with padding) of the 12-byte nonce, the
// ciphertext and the 16-byte tag; no additional authenticated data.
//
// The key is the raw value of BRINDLECOT_ENCRYPTION_KEY, exactly 32 bytes,
// read afresh at every call (nothing is cached). No function ever puts a
// parameter's value into an error text.
//
// Thread-safety: stateless; every call builds its own cipher context.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace bc::crypto {

using ParamMap = std::map<std::string, std::string>;

inline constexpr const char* kKeyEnv = "BRINDLECOT_ENCRYPTION_KEY";

// True for the parameter names whose values are encrypted: "password",
// "community", "auth_pass", "priv_pass", "basic_auth_pass", "secret" (exact
// match, letter case included).
bool IsSensitiveParam(std::string_view name);

// Seals `plaintext` under the key with a fresh random nonce. Fails with
// "BRINDLECOT_ENCRYPTION_KEY not set" when the key is not 32 bytes long.
StatusOr<std::string> Encrypt(std::string_view plaintext);

// Opens a text made by Encrypt. Fails on a missing key (as Encrypt), on text
// that is not standard base64, with "ciphertext too short" below 12 bytes,
// and with "cipher: message authentication failed" on a wrong key or
// damaged text.
StatusOr<std::string> Decrypt(std::string_view encrypted);

// A new map in which every sensitive name with a non-empty value holds the
// encryption of that value. Other entries pass unchanged, and a map without
// non-empty sensitive values needs no key. The first failure ends the call.
StatusOr<ParamMap> EncryptParams(const ParamMap& params);

// A new map in which every sensitive name with a non-empty value holds its
// decryption. A value that does not decrypt (wrong or missing key, damage, a
// value never encrypted) fails the whole call with an error that names the
// parameter: an undecryptable value is never handed on as if it were the
// secret.
StatusOr<ParamMap> DecryptParams(const ParamMap& params);

}  // namespace bc::crypto
