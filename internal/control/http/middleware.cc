#include "control/http/middleware.h"

#include <exception>
#include <sstream>

#include <boost/stacktrace.hpp>

#include "base/log.h"
#include "base/strings.h"

namespace bc::control {

namespace {

// The outside origins that the dashboard loads from.
constexpr const char* kCaptchaOrigin = "https://challenges.cloudflare.com";
constexpr const char* kFontStylesheetOrigin = "https://fonts.googleapis.com";
constexpr const char* kFontFileOrigin = "https://fonts.gstatic.com";
constexpr const char* kMapTileSource = "https://*.tile.openstreetmap.org";

void LogPanic(const Request& req, std::string_view what) {
  std::ostringstream trace;
  trace << boost::stacktrace::stacktrace();
  Logf("[recovery] panic recovered: {} {}: {}\n{}", req.Method(), req.path, what, trace.str());
}

}  // namespace

std::string ContentSecurityPolicy(bool captcha) {
  std::string script = "script-src 'self' 'unsafe-inline'";
  std::string connect = "connect-src 'self' wss: ws:";
  if (captcha) {
    script += std::string(" ") + kCaptchaOrigin;
    connect += std::string(" ") + kCaptchaOrigin;
  }
  std::string csp = "default-src 'self'; " + script + "; style-src 'self' 'unsafe-inline' " +
                    kFontStylesheetOrigin + "; font-src 'self' " + kFontFileOrigin +
                    "; img-src 'self' data: blob: " + kMapTileSource;
  if (captcha) csp += std::string("; frame-src ") + kCaptchaOrigin;
  csp += "; " + connect;
  return csp;
}

Middleware Recovery() {
  return [](Request& req, Response& res, Next next) {
    try {
      next();
    } catch (const std::exception& e) {
      LogPanic(req, e.what());
      res.Reset(500);
    } catch (...) {
      LogPanic(req, "unknown exception");
      res.Reset(500);
    }
  };
}

Middleware SecurityHeaders() {
  return [](Request& req, Response& res, Next next) {
    res.SetHeader("X-Content-Type-Options", "nosniff");
    res.SetHeader("X-Frame-Options", "DENY");
    res.SetHeader("X-XSS-Protection", "1; mode=block");
    res.SetHeader("Referrer-Policy", "strict-origin-when-cross-origin");
    res.SetHeader("Content-Security-Policy", ContentSecurityPolicy(!Getenv("TURNSTILE_SECRET").empty()));
    if (req.tls) {
      res.SetHeader("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
    }
    next();
  };
}

}  // namespace bc::control
