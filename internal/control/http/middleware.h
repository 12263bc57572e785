// The router-wide middleware of the control server: recovery from failing
// handlers and the security headers.
#pragma once

#include <string>

#include "control/http/router.h"

namespace bc::control {

// Catches whatever a later step of the chain throws: answers 500 with an
// empty body, writes the failure with a stack trace to standard error, and
// lets the server go on serving.
Middleware Recovery();

// Sets the security headers on every answer that passes through it, before
// the rest of the chain runs. The Content-Security-Policy depends on whether
// TURNSTILE_SECRET is set at the moment of the request.
Middleware SecurityHeaders();

// The Content-Security-Policy for the captcha on or off.
std::string ContentSecurityPolicy(bool captcha);

}  // namespace bc::control
