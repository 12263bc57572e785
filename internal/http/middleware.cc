#include "http/middleware.h"

#include <cctype>
#include <cstdlib>
#include <exception>
#include <sstream>

#include <boost/stacktrace.hpp>

#include "base/log.h"
#include "base/strings.h"

namespace bc::http {

namespace {

// The outside origins that the dashboard loads from.
constexpr const char* kCaptchaOrigin = "https://challenges.cloudflare.com";
constexpr const char* kFontStylesheetOrigin = "https://fonts.googleapis.com";
constexpr const char* kFontFileOrigin = "https://fonts.gstatic.com";
constexpr const char* kDefaultTileUrl = "https://{s}.tile.openstreetmap.org/{z}/{x}/{y}.png";
constexpr const char* kDefaultTileAttribution = "\u00a9 OpenStreetMap contributors";

void LogPanic(const Request& req, std::string_view what) {
  std::ostringstream trace;
  trace << boost::stacktrace::stacktrace();
  Logf("[recovery] panic recovered: {} {}: {}\n{}", req.Method(), req.path, what, trace.str());
}

}  // namespace

MapTiles MapTileSettings() {
  MapTiles t{Getenv("BRINDLECOT_MAP_TILE_URL"), Getenv("BRINDLECOT_MAP_ATTRIBUTION")};
  if (t.url.empty()) t.url = kDefaultTileUrl;
  if (t.attribution.empty()) t.attribution = kDefaultTileAttribution;
  return t;
}

std::string MapTileSource(std::string_view tile_url) {
  std::string_view scheme;
  if (tile_url.starts_with("https://")) {
    scheme = "https://";
  } else if (tile_url.starts_with("http://")) {
    scheme = "http://";
  } else {
    return "";
  }
  std::string_view rest = tile_url.substr(scheme.size());
  std::string_view host = rest.substr(0, rest.find('/'));
  std::string out(scheme);
  for (size_t i = 0; i < host.size(); ++i) {
    if (host.substr(i).starts_with("{s}")) {
      out += '*';
      i += 2;
      continue;
    }
    char c = host[i];
    // Only what a host and port hold: nothing that could end the directive.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':')) return "";
    out += c;
  }
  return host.empty() ? "" : out;
}

std::string ContentSecurityPolicy(bool captcha) {
  std::string script = "script-src 'self' 'unsafe-inline'";
  std::string connect = "connect-src 'self' wss: ws:";
  if (captcha) {
    script += std::string(" ") + kCaptchaOrigin;
    connect += std::string(" ") + kCaptchaOrigin;
  }
  std::string csp = "default-src 'self'; " + script + "; style-src 'self' 'unsafe-inline' " +
                    kFontStylesheetOrigin + "; font-src 'self' " + kFontFileOrigin +
                    "; img-src 'self' data: blob:";
  if (std::string tiles = MapTileSource(MapTileSettings().url); !tiles.empty()) csp += " " + tiles;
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

namespace {

// The policy for the settings of the moment, built again only when they
// have changed since this thread last built it.
const std::string& CurrentPolicy() {
  struct Cached {
    bool built = false;
    bool captcha = false;
    std::string tile_url;
    std::string policy;
  };
  thread_local Cached cache;
  const char* secret = std::getenv("TURNSTILE_SECRET");
  const char* tiles = std::getenv("BRINDLECOT_MAP_TILE_URL");
  bool captcha = secret != nullptr && *secret != '\0';
  std::string_view tile_url = tiles != nullptr ? tiles : "";
  if (!cache.built || cache.captcha != captcha || cache.tile_url != tile_url) {
    cache.policy = ContentSecurityPolicy(captcha);
    cache.captcha = captcha;
    cache.tile_url = std::string(tile_url);
    cache.built = true;
  }
  return cache.policy;
}

}  // namespace

Middleware SecurityHeaders() {
  return [](Request& req, Response& res, Next next) {
    res.SetHeader("X-Content-Type-Options", "nosniff");
    res.SetHeader("X-Frame-Options", "DENY");
    res.SetHeader("X-XSS-Protection", "1; mode=block");
    res.SetHeader("Referrer-Policy", "strict-origin-when-cross-origin");
    res.SetHeader("Content-Security-Policy", CurrentPolicy());
    if (req.tls) {
      res.SetHeader("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
    }
    next();
  };
}

}  // namespace bc::http
