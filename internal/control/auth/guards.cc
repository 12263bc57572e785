#include "control/auth/guards.h"

#include <memory>
#include <set>

#include "control/api/caller.h"
#include "control/auth/tokens.h"

namespace bc::control {

http::Middleware RequireJWT(std::string secret, QueryToken query) {
  return [secret = std::move(secret), query](http::Request& req, http::Response& res, http::Next next) {
    std::string token;
    std::string auth = req.Header("Authorization");
    if (auth.rfind("Bearer ", 0) == 0) {
      token = auth.substr(7);
    } else if (auto cookie = req.Cookie(kTokenCookie); cookie && !cookie->empty()) {
      token = *cookie;
    } else {
      if (query == QueryToken::kAccepted) token = req.Query("token");
      if (token.empty()) {
        res.Error(401, "missing or malformed Authorization header");
        return;
      }
    }
    // Only an access token opens a guarded route: a refresh token, a token
    // without a kind and one of a kind written in another letter case are
    // refused alike.
    auto claims = ParseToken(token, secret);
    if (!claims || claims->typ != kTokenAccess) {
      res.Error(401, "invalid or expired token");
      return;
    }
    // No later step may take a tenant from the client.
    while (req.msg.find("X-Tenant-ID") != req.msg.end()) req.DeleteHeader("X-Tenant-ID");
    req.SetValue(caller_key::kUserID, claims->user_id);
    req.SetValue(caller_key::kTenantID, claims->tenant_id);
    req.SetValue(caller_key::kRole, claims->role);
    next();
  };
}

http::Middleware RequireRole(std::initializer_list<std::string_view> roles) {
  auto allowed = std::make_shared<const std::set<std::string, std::less<>>>(roles.begin(), roles.end());
  return [allowed](http::Request& req, http::Response& res, http::Next next) {
    auto role = req.Value(caller_key::kRole);
    if (!role) {
      res.Error(401, "no role in context");
      return;
    }
    if (allowed->find(*role) == allowed->end()) {
      res.Error(403, "insufficient permissions");
      return;
    }
    next();
  };
}

}  // namespace bc::control
