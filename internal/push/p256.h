// P-256 keys for Web Push: the VAPID signing key, the browsers' public keys
// and the one-time keys of message encryption, on OpenSSL.
//
// Keys travel as raw bytes: a private key as its 32-byte scalar, a public
// key as its 65-byte uncompressed point (0x04 || X || Y).
//
// Thread-safety: a P256Key is immutable and may be shared by threads; every
// operation builds its own OpenSSL context.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace bc::push {

class P256Key {
 public:
  // A key pair from a private scalar (the public point is derived).
  static StatusOr<P256Key> FromPrivate(std::string_view scalar);
  // A public key; the point must lie on the curve.
  static StatusOr<P256Key> FromPublic(std::string_view point);
  // A fresh key pair from the system's random source.
  static StatusOr<P256Key> Generate();

  // The uncompressed public point, 65 bytes.
  const std::string& public_point() const { return public_; }

  // The shared secret of ECDH with `peer`: the 32-byte X coordinate.
  StatusOr<std::string> Agree(const P256Key& peer) const;

  // ES256 (ECDSA on P-256 with SHA-256) of `data`: r || s, 32 bytes each.
  StatusOr<std::string> SignES256(std::string_view data) const;

 private:
  std::shared_ptr<EVP_PKEY> pkey_;
  std::string public_;
};

}  // namespace bc::push
