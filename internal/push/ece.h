// Message encryption for Web Push (RFC 8291 over the "aes128gcm" content
// coding of RFC 8188): one record, keyed by ECDH between a one-time key of
// ours and the browser's public key, mixed with the browser's
// authentication secret through HKDF-SHA256, sealed with AES-128-GCM.
//
// The body is the coding's header (salt, record size 4096, our public key)
// followed by the single record: the payload, the delimiter 0x02 and zero
// bytes up to the body size. Every message of the sender is padded to 4096
// bytes, so a payload carries at most kMaxPayload bytes.
//
// Thread-safety: stateless.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "push/p256.h"

namespace bc::push {

inline constexpr size_t kRecordSize = 4096;
inline constexpr size_t kHeaderSize = 16 + 4 + 1 + 65;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMaxPayload = kRecordSize - kHeaderSize - kTagSize - 1;  // 3993

// The fixed parts of one encryption, chosen afresh by Encrypt; tests hand
// them in to reproduce a known message.
struct EceInputs {
  const P256Key* sender_key = nullptr;  // nullptr: a fresh one
  std::string salt;                     // empty: 16 fresh random bytes
  size_t body_size = kRecordSize;       // 0: no padding
};

// Encrypts `payload` for the browser key `ua_public` (65 bytes) and the
// authentication secret `auth` (16 bytes). Fails with "payload has exceeded
// the maximum length" when the payload does not fit the body size.
StatusOr<std::string> Encrypt(std::string_view payload, std::string_view ua_public, std::string_view auth,
                              const EceInputs& in = {});

}  // namespace bc::push
