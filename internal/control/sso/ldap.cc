// LDAP sign-in: the directory checks name and password and gives the role
// (identity/ldap.h); the identity gets its user row in the sign-on tenant,
// keyed by the entry's distinguished name, and the answer carries the
// token pair of that row, as the password sign-in does. Every refusal of
// the directory answers 401 "invalid credentials"; its reason is logged,
// never the password.
#include "control/api/bind.h"
#include "control/auth/tokens.h"
#include "control/server.h"
#include "control/sso/signin.h"
#include "identity/ldap.h"

namespace bc::control {

void Server::HandleLDAPLogin(http::Request& req, http::Response& res) {
  nlohmann::json body;
  if (!http::BindJSON(req, res, body, {"username", "password"})) return;
  std::string username, password;
  if (!ReadText(body, "username", username, res) || !ReadText(body, "password", password, res)) return;
  auto who = identity::LDAPAuth(req.ctx, username, password, *ldap_config_);
  if (!who) {
    LogSSORefusal(identity::kSSOSourceLDAP, who.error().Message());
    return res.Error(401, "invalid credentials");
  }
  auto user = SignInSSOUser(*db_, req, res,
                            SSOAssertion{identity::kSSOSourceLDAP, who->dn, who->email, username, who->role},
                            AnswerStyle::kJSON);
  if (!user) return;
  auto tokens = MintSSOTokens(*user, jwt_secret_, /*refresh=*/true, res, AnswerStyle::kJSON);
  if (!tokens) return;
  res.JSON(200, {{"access_token", tokens->access},
                 {"expires_in", kAccessTokenLifetime.count()},
                 {"refresh_token", tokens->refresh},
                 {"token_type", "Bearer"}});
}

}  // namespace bc::control
