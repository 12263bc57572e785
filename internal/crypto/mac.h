// Message authentication with HMAC-SHA256 (RFC 2104): the signature of the
// outgoing webhooks and the key derivation steps of Web Push encryption.
//
// Thread-safety: safe; each thread keeps the keyed digest states of the
// last key it used, so signing or checking many messages with one key
// hashes the key once.
#pragma once

#include <string>
#include <string_view>

namespace bc::crypto {

// The 32 raw bytes of HMAC-SHA256 over `data` keyed with `key`.
std::string HmacSha256(std::string_view key, std::string_view data);

// The same as 64 lower-case hexadecimal digits.
std::string HmacSha256Hex(std::string_view key, std::string_view data);

}  // namespace bc::crypto
