#include "control/auth/login_guards.h"

#include "base/strings.h"
#include "control/auth/chain_end.h"

namespace bc::control {

http::Middleware LoginLimit(identity::LoginLimiter* limiter) {
  return [limiter](http::Request& req, http::Response& res, http::Next next) {
    if (!limiter) return next();
    const std::string addr = req.ClientIP();
    if (!limiter->Allow(addr)) {
      res.Error(429, "too many login attempts \xe2\x80\x94 please try again later");
      return;
    }
    AtChainEnd judge(res, [&](int status) {
      if (status >= 200 && status < 300) {
        limiter->RecordSuccess(addr);
      } else if (status != 503) {
        // A sign-in turned away because the server is saturated says
        // nothing about the password.
        limiter->RecordFailure(addr);
      }
    });
    next();
  };
}

http::Middleware RequireCaptcha(const identity::CaptchaVerifier* verifier) {
  return [verifier](http::Request& req, http::Response& res, http::Next next) {
    const std::string secret = Getenv("TURNSTILE_SECRET");
    if (secret.empty() || !verifier) return next();
    // A longer body is cut, for the handler as well.
    if (req.msg.body().size() > identity::kCaptchaMaxBody) {
      req.msg.body().resize(identity::kCaptchaMaxBody);
    }
    if (!verifier->Verify(req.ctx, secret, identity::CaptchaTokenFromBody(req.Body()),
                          req.ClientIP())) {
      res.Error(400, "captcha verification required");
      return;
    }
    next();
  };
}

}  // namespace bc::control
