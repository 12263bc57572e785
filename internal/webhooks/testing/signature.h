// Test peers' side of the webhook signature: what a receiver does with a
// delivery, written against OpenSSL directly so that it checks the sender
// rather than repeating it.
//
// Test code only.
#pragma once

#include <string>

#include "testing/peers.h"

namespace bc::webhooks::testing {

enum class Signature { kAbsent, kValid, kInvalid };

// Reads "X-Brindlecot-Signature", expects "sha256=" and 64 lower-case
// hexadecimal digits, and compares them in constant time with the
// HMAC-SHA256 of the raw received body keyed with `secret`.
Signature CheckSignature(const bc::testing::HttpRequest& req, const std::string& secret);

}  // namespace bc::webhooks::testing
