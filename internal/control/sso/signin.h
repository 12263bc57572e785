// The steps every single-sign-on method shares once the outside system has
// said who the user is: the sign-on tenant, the user row of the identity
// (identity/sso_users.h), the tokens carrying that row's id, and the page
// that hands a browser's sign-in to the dashboard.
//
// Called by the sign-on handlers (LDAP, OpenID Connect, SAML) on their
// request's thread. Refusals are answered here, as JSON {"error": ...} or,
// for the SAML consumer, as plain text; the reason is logged without
// secrets.
//
// Thread-safety: stateless.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "db/db.h"
#include "http/request.h"
#include "identity/sso_users.h"

namespace bc::control {

// The sign-on tenant: BRINDLECOT_SSO_TENANT ("default" when empty), read at
// each call, as a tenant id or slug. Empty when it cannot be resolved.
std::string SSOTenantID(db::DB& db, const Context& ctx);

enum class AnswerStyle { kJSON, kPlainText };

// Who the outside system says signed in.
struct SSOAssertion {
  std::string_view source;  // identity::kSSOSource*
  std::string subject;
  std::string email;
  std::string display_name;
  std::string role;
};

// The sign-on tenant and the identity's user row. Answers and gives nullopt
// when the tenant cannot be resolved or does not exist (500 "sso tenant not
// configured"), the row is deactivated (403 "account disabled") or the
// store fails (500).
std::optional<identity::SSOUser> SignInSSOUser(db::DB& db, http::Request& req, http::Response& res,
                                               const SSOAssertion& who, AnswerStyle style);

struct TokenPair {
  std::string access;
  std::string refresh;  // empty when not asked for
};

// Mints the access token (and with `refresh` the refresh token) of the
// user. Answers 500 "token generation failed" / "refresh token generation
// failed" and gives nullopt on failure.
std::optional<TokenPair> MintSSOTokens(const identity::SSOUser& user, std::string_view jwt_secret,
                                       bool refresh, http::Response& res, AnswerStyle style);

// True when the client asked for a web page (a browser's navigation):
// its Accept header names text/html.
bool WantsPage(const http::Request& req);

// A page that stores the tokens where the dashboard keeps its session
// (local storage "brindlecot_token" and "brindlecot_refresh_token") and
// opens the dashboard, replacing itself in the history. Never cached.
void AnswerSessionHandoff(http::Response& res, const TokenPair& tokens);

// The key that seals the sign-in flows' cookies, derived from the JWT
// secret so that every control server of a farm opens the others' ones.
std::string SSOFlowKey(std::string_view jwt_secret);

// A cookie of a sign-in flow: HttpOnly, limited to `path`, SameSite=Lax (it
// must come back with the provider's top-level redirect), Secure when the
// request came over TLS. An empty value with `max_age` 0 deletes it.
void SetFlowCookie(const http::Request& req, http::Response& res, std::string_view name, std::string_view path,
                   std::string_view value, std::chrono::seconds max_age);

// Seconds since the Unix epoch.
int64_t UnixNow();

// Logs a refused sign-in: "<method>: sign-in refused: <reason>".
void LogSSORefusal(std::string_view method, std::string_view reason);

}  // namespace bc::control
