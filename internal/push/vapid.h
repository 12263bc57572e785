// VAPID (RFC 8292): how the sender identifies itself to push services. Each
// request carries "Authorization: vapid t=<token>, k=<public key>", where the
// token is a JSON Web Token signed with ES256 by the VAPID private key,
// naming the push service's origin ("aud"), an expiry 12 hours ahead ("exp")
// and the operator's contact ("sub").
//
// Keys are configured as URL-safe base64 (with or without "=" signs): the
// 65-byte public point and the 32-byte private scalar. The private key is a
// secret: no error text or log line shows it.
//
// Thread-safety: immutable after New; Authorization may run on any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"
#include "push/p256.h"

namespace bc::push {

class Vapid {
 public:
  // Fails when either key does not decode or does not have its size, or
  // when the public key is not the private key's.
  static StatusOr<Vapid> New(std::string_view public_key, std::string_view private_key, std::string_view subject);

  // "mailto:" in front of a subject unless it begins with "mailto:" or
  // "https:"; "" stays "" (the token then names no contact).
  static std::string NormalizeSubject(std::string_view subject);

  // The header value for a request to `endpoint` at `now`.
  StatusOr<std::string> Authorization(std::string_view endpoint, const Time& now) const;

  // The public key as sent: URL-safe base64 without "=" signs.
  const std::string& public_key() const { return public_b64_; }
  const std::string& subject() const { return subject_; }

 private:
  Vapid(P256Key key, std::string public_b64, std::string subject)
      : key_(std::move(key)), public_b64_(std::move(public_b64)), subject_(std::move(subject)) {}
  P256Key key_;
  std::string public_b64_;
  std::string subject_;
};

}  // namespace bc::push
