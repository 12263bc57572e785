// What a browser's subscription must look like before it is stored or sent
// to: an https endpoint of bounded length without credentials, a 65-byte
// P-256 public key and a 16-byte authentication secret, both in base64 of
// either alphabet, with or without "=" signs.
//
// Plain http is refused, except to a loopback address (127.0.0.0/8, ::1,
// "localhost") when the policy allows it, which only tests and local
// development do (BRINDLECOT_PUSH_ALLOW_LOOPBACK_HTTP).
//
// Thread-safety: stateless.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace bc::push {

inline constexpr size_t kMaxEndpointLength = 2048;
inline constexpr const char* kAllowLoopbackEnv = "BRINDLECOT_PUSH_ALLOW_LOOPBACK_HTTP";

struct EndpointPolicy {
  bool allow_loopback_http = false;
  // The policy of the environment: the setting above is "1" or "true".
  static EndpointPolicy FromEnv();
};

// nullopt-like Ok when the endpoint may be posted to; otherwise an error
// whose text says why ("push endpoint must use https", ...), never showing
// the endpoint's path.
Status CheckEndpoint(std::string_view endpoint, const EndpointPolicy& policy);

// The decoded keys of a subscription.
struct SubscriptionKeys {
  std::string p256dh;  // 65 bytes
  std::string auth;    // 16 bytes
};

// Decodes and checks both keys: "p256dh key ..." and "auth secret ..."
// errors name what is wrong (not base64, wrong length, not on the curve).
StatusOr<SubscriptionKeys> DecodeKeys(std::string_view p256dh, std::string_view auth);

// CheckEndpoint and DecodeKeys together: what the subscribe route checks.
Status ValidateSubscription(std::string_view endpoint, std::string_view p256dh, std::string_view auth,
                            const EndpointPolicy& policy);

}  // namespace bc::push
