// The token guard and the role guard of the /api/v2 routes.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "http/router.h"

namespace bc::control {

// Where a token guard looks for the token besides the header and the
// cookie. Only the websocket route takes it from the query string (browsers
// cannot set headers there); anywhere else a token in the URL would end up
// in proxy and access logs.
enum class QueryToken { kRefused, kAccepted };

// Admits a request with a valid access token, taken from the
// "Authorization" header behind "Bearer ", else the cookie
// "brindlecot_token", else (kAccepted only) the query parameter "token".
// It deletes every
// "X-Tenant-ID" header and stores "userID", "tenantID" and "role" from the
// token. Refusals: 401 {"error":"missing or malformed Authorization header"}
// when no token is found; 401 {"error":"invalid or expired token"} for a
// token that does not verify or is a refresh token.
http::Middleware RequireJWT(std::string secret, QueryToken query = QueryToken::kRefused);

// Admits a request whose "role" is one of `roles` (exact text). Refusals:
// 401 {"error":"no role in context"}, 403 {"error":"insufficient
// permissions"}.
http::Middleware RequireRole(std::initializer_list<std::string_view> roles);

// The name of the token cookie.
inline constexpr std::string_view kTokenCookie = "brindlecot_token";

}  // namespace bc::control
