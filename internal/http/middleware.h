// The router-wide middleware: recovery from failing handlers (the control
// server and the farm) and the control server's security headers.
#pragma once

#include <string>

#include "http/router.h"

namespace bc::http {

// Catches whatever a later step of the chain throws: answers 500 with an
// empty body, writes the failure with a stack trace to standard error, and
// lets the server go on serving.
Middleware Recovery();

// Sets the security headers on every answer that passes through it, before
// the rest of the chain runs. The Content-Security-Policy depends on whether
// TURNSTILE_SECRET is set at the moment of the request.
Middleware SecurityHeaders();

// The map tiles the dashboard draws: BRINDLECOT_MAP_TILE_URL (a tile
// template with {s}, {z}, {x} and {y}) and BRINDLECOT_MAP_ATTRIBUTION,
// read at the moment of the call; OpenStreetMap's when unset.
struct MapTiles {
  std::string url;
  std::string attribution;
};
MapTiles MapTileSettings();

// The policy source that admits the servers of a tile template (its scheme,
// host and port, with a "{s}" sub-domain as "*"); empty when the template is
// no plain http or https address.
std::string MapTileSource(std::string_view tile_url);

// The Content-Security-Policy for the captcha on or off; images may come
// from the configured tile servers.
std::string ContentSecurityPolicy(bool captcha);

}  // namespace bc::http
