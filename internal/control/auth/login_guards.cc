// The guards of the password sign-in routes: the login limiter and the
// captcha check. This build has no sign-in: the limiter admits every request
// (its routes answer 501), and the captcha guard, which cannot verify a
// captcha here, admits requests only while no captcha is configured.
#include "base/strings.h"
#include "control/server.h"

namespace bc::control {

Middleware Server::LoginLimiter() {
  return [](Request&, Response&, Next next) { next(); };
}

Middleware Server::RequireTurnstile() {
  return [](Request&, Response& res, Next next) {
    if (!Getenv("TURNSTILE_SECRET").empty()) {
      res.NotImplemented();
      return;
    }
    next();
  };
}

}  // namespace bc::control
