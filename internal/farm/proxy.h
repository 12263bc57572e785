// The write proxy: a request for one named control server, forwarded with
// that server's key and answered with the server's own status, headers and
// body, which is passed on as it arrives.
//
// The caller names the server (query parameter `instance`: its exact url,
// else its id) and the path (header "X-Proxy-Path", else query parameter
// `path`). The path must be an absolute path with an optional query that
// can only name a resource on that server: no "//" at its start, no "@",
// no ".." or "." segment, no encoded slash or backslash, no fragment, no
// blank, control or non-ASCII byte, no malformed escape. The upstream URL
// is built by parsing the server's url and setting its path and query, and
// is checked to keep the server's scheme, host and port. A path that fails
// is answered 400 and nothing is forwarded.
//
// Forwarded: the method, the body, and every header except "Authorization",
// "X-Farm-Secret", "Host" and the hop-by-hop headers (those of RFC 9110 and
// any named in "Connection"); the server's key replaces any
// "X-Control-Secret" of the caller. The server's answer comes back without
// its hop-by-hop headers. The exchange is bounded by 15 seconds and by the
// caller's request: when the request's context has a deadline, the
// exchange ends kProxyAnswerMargin before it, so that its 502 can still be
// written.
//
// Thread-safety: runs in the request's worker; the configuration is read
// only.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "farm/config.h"
#include "http/request.h"

namespace bc::farm {

inline constexpr std::chrono::seconds kProxyTimeout{15};
inline constexpr std::chrono::seconds kProxyAnswerMargin{2};

// The upstream URL for `path` on the server at `base_url`. Errors for the
// path start with "invalid proxy path: "; a base URL that does not parse
// gives "parse \"<url>\": <why>".
StatusOr<std::string> ProxyURL(const std::string& base_url, std::string_view path);

// Called once a write has been checked, just before it is forwarded; false
// when it may not be forwarded now, having answered the caller itself.
using ProxyAdmit = std::function<bool(http::Response&)>;

// The forwarded exchange's time limit for a request whose context is `ctx`.
std::chrono::milliseconds ProxyTimeoutFor(const Context& ctx);

void HandleWriteProxy(const FarmConfig& cfg, http::Request& req, http::Response& res,
                      const ProxyAdmit& admit = {});

}  // namespace bc::farm
