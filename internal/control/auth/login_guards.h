// The guards of the password sign-in routes: the login limiter and the
// captcha guard (the latter also guards registration and the password
// reset request).
//
// Each takes the identity object it serves; a null object (a server built
// without a store) makes the guard pass every request on untouched.
//
// Thread-safety: the guards keep no state of their own; the identity
// objects are safe for concurrent use.
#pragma once

#include "http/router.h"
#include "identity/captcha.h"
#include "identity/limiter.h"

namespace bc::control {

// The login limiter in front of a password sign-in route: a refused client
// address gets 429 {"error":"too many login attempts — please try again
// later"}; after the rest of the chain a 2xx status counts as a success for
// the address, 503 (the server was too busy to check) as nothing, and
// anything else (a failing handler included) as a failure.
http::Middleware LoginLimit(identity::LoginLimiter* limiter);

// The captcha guard: while TURNSTILE_SECRET is set (read per request), the
// token from the JSON body must verify for the client address, else 400
// {"error":"captcha verification required"}. The guard reads at most the
// first identity::kCaptchaMaxBody bytes of the body; the handler gets the
// body cut to them. Without the secret the body stays as it was.
http::Middleware RequireCaptcha(const identity::CaptchaVerifier* verifier);

}  // namespace bc::control
