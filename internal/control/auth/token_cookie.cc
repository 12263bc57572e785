#include "control/auth/token_cookie.h"

#include <fmt/format.h>

#include "control/auth/guards.h"

namespace bc::control {

namespace bhttp = boost::beast::http;

namespace {

// The host of the request without its port: a bracketed IPv6 literal keeps
// its brackets.
std::string_view HostOnly(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(0, close + 1);
  }
  size_t colon = host.rfind(':');
  return colon == std::string_view::npos ? host : host.substr(0, colon);
}

std::string RequestHost(const http::Request& req) {
  std::string_view target = req.msg.target();
  if (size_t scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
    std::string_view rest = target.substr(scheme + 3);
    return std::string(rest.substr(0, rest.find_first_of("/?#")));
  }
  return req.Header("Host");
}

void AddCookie(const http::Request& req, http::Response& res, std::string_view value, int64_t max_age) {
  res.headers.insert(bhttp::field::set_cookie,
                     fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly{}; SameSite=Strict",
                                 kTokenCookie, value, max_age,
                                 IsSecureRequest(req) ? "; Secure" : ""));
}

}  // namespace

bool IsSecureRequest(const http::Request& req) {
  std::string host = RequestHost(req);
  std::string_view h = HostOnly(host);
  return !(h == "localhost" || h == "127.0.0.1" || h == "[::1]");
}

void SetTokenCookie(const http::Request& req, http::Response& res, std::string_view token,
                    std::chrono::seconds lifetime) {
  AddCookie(req, res, token, lifetime.count());
}

void ClearTokenCookie(const http::Request& req, http::Response& res) { AddCookie(req, res, "", 0); }

}  // namespace bc::control
