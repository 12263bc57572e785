// The token cookie: the access token handed to browsers next to the JSON
// answer of a sign-in, so that plain links (report downloads) are signed in
// too.
//
// "brindlecot_token=<token>; Path=/; Max-Age=<seconds>; HttpOnly; Secure;
// SameSite=Strict", without Domain or Expires; Secure is left out only for
// a request to this machine itself (IsSecureRequest). The deleting form has
// an empty value and Max-Age=0.
//
// Thread-safety: stateless.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "http/request.h"

namespace bc::control {

// False when the request's host (the absolute request target's, else the
// "Host" header's), without its port, is exactly "localhost", "127.0.0.1"
// or "[::1]"; true for every other host.
bool IsSecureRequest(const http::Request& req);

// Adds the cookie holding `token`, valid for `lifetime`.
void SetTokenCookie(const http::Request& req, http::Response& res, std::string_view token,
                    std::chrono::seconds lifetime);
// Adds the deleting form of the cookie.
void ClearTokenCookie(const http::Request& req, http::Response& res);

}  // namespace bc::control
