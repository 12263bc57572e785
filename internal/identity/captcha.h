// Captcha verification (Cloudflare Turnstile): the token that the browser's
// widget put into a JSON request body, and its check at the verification
// endpoint.
//
// The endpoint's address is a setting (tests point it at a local server);
// every exchange is bounded by the caller's context and the verifier's own
// time limit. Any failure (unreachable or slow endpoint, a status other
// than 200, an answer that is not a JSON object) counts as a failed
// captcha. Nothing is logged; the secret never leaves the request body.
//
// Thread-safety: safe for concurrent use (no state after construction).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"

namespace bc::identity {

// The verification endpoint of the captcha service.
inline constexpr std::string_view kTurnstileVerifyURL =
    "https://challenges.cloudflare.com/turnstile/v0/siteverify";

// The captcha guard reads at most this much of a request body, and the
// route's handler then sees the body cut to it.
inline constexpr size_t kCaptchaMaxBody = 1 << 20;

// The captcha token of a JSON request body: "cf-turnstile-response" when
// non-empty, else "turnstileToken"; empty when the body is not a JSON
// object or holds neither.
std::string CaptchaTokenFromBody(std::string_view body);

struct CaptchaOptions {
  std::string verify_url = std::string(kTurnstileVerifyURL);
  std::chrono::milliseconds timeout{5000};  // the whole exchange
  std::string ca_file;                      // PEM roots; empty: the system's
};

class CaptchaVerifier {
 public:
  explicit CaptchaVerifier(CaptchaOptions opts = {}) : opts_(std::move(opts)) {}

  // True when the service confirms `token` for `remote_ip` under `secret`.
  // A blank token is refused without asking the service.
  bool Verify(const Context& ctx, std::string_view secret, std::string_view token,
              std::string_view remote_ip) const;

  const CaptchaOptions& options() const { return opts_; }

 private:
  CaptchaOptions opts_;
};

}  // namespace bc::identity
