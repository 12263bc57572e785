// Verification of ID tokens from an OpenID Connect provider: JSON Web Tokens
// in the compact form signed with RSA (RS256, RS384, RS512) under a key of
// the provider's published key set (JWKS).
//
// Nothing else is accepted: "none", the HMAC algorithms (whose key a client
// would have to share) and every other "alg" are refused before a key is
// looked at, so a token cannot choose a weaker check than the provider's
// key. Texts of the token never reach an error message, only what was wrong.
//
// Thread-safety: a KeySet is immutable once parsed and may be shared; the
// functions are pure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/types.h>

#include "base/error.h"

namespace bc::sso {

// The RSA signing keys of a JSON Web Key Set.
class KeySet {
 public:
  // Reads {"keys":[...]}: keys of type "RSA" whose "use" is absent or "sig"
  // are kept with their "kid" and "alg"; keys of other types are skipped. A
  // document that is not a key set, or an RSA key whose "n" or "e" does not
  // decode, fails with "jwks: ...".
  static StatusOr<KeySet> Parse(std::string_view json);

  // The keys that may have signed a token with this header: the key of the
  // header's "kid" (none when the set has no such key), or every key when
  // the header names none. A key whose "alg" differs from the token's is
  // never offered.
  std::vector<const EVP_PKEY*> Candidates(std::string_view kid, bool has_kid,
                                          std::string_view alg) const;
  bool HasKid(std::string_view kid) const;
  size_t size() const { return keys_.size(); }

 private:
  struct Key {
    std::string kid;
    std::string alg;  // empty: any RSA algorithm
    std::shared_ptr<EVP_PKEY> pkey;
  };
  std::vector<Key> keys_;
};

// The parts of a compact JWT, decoded but not yet trusted.
struct DecodedJWT {
  nlohmann::json header;
  nlohmann::json claims;
  std::string signing_input;  // "<header>.<payload>" as sent
  std::string signature;      // raw bytes
  std::string alg;
  std::string kid;
  bool has_kid = false;
};

// Splits and decodes; "malformed token: ..." for anything but three
// base64url parts of which the first two are JSON objects, and
// "unsupported signing algorithm" for any "alg" but RS256/384/512.
StatusOr<DecodedJWT> DecodeJWT(std::string_view token);

// Checks the signature with each candidate key of `keys`; "no key for the
// token's key id" when there is none, "token signature is invalid" when no
// candidate verifies.
Status VerifyJWTSignature(const DecodedJWT& jwt, const KeySet& keys);

// What an ID token must say.
struct IDTokenExpectations {
  std::string issuer;    // "iss", exactly
  std::string audience;  // the client id: "aud" (text or list) must hold it
  std::string nonce;     // "nonce", exactly; empty: the token must carry none
  int64_t now = 0;       // seconds since the Unix epoch
  int64_t leeway = 60;   // allowed clock difference for exp, iat and nbf
};

// Checks issuer, audience (and "azp" when the audience lists several),
// expiry, issue time, not-before, nonce and a non-empty text "sub". Errors
// name the claim: "token is expired", "wrong issuer", "wrong audience",
// "nonce mismatch", ...
Status CheckIDTokenClaims(const nlohmann::json& claims, const IDTokenExpectations& want);

}  // namespace bc::sso
