// The local user row of a single-sign-on identity. Every user who signs in
// through LDAP, OpenID Connect or SAML gets a row in the sign-on tenant at
// the first sign-in, found again at later ones by (source, subject); the
// tokens of the sign-in carry that row's id, so such a user can use every
// route a password user can (audit rows, push subscriptions, alert
// acknowledgements, the current-user and refresh routes).
//
// The row has no password, so the password sign-in never admits it. E-mail,
// display name and role come from the outside system and are refreshed at
// each sign-in; the username ("<source>:<subject>", or with a random suffix
// when a local account already holds that name) is set once.
//
// Called by the sign-on handlers, on their request's task.
// Errors: ErrInvalidAccountInput for an empty or unknown source, an empty
// subject or a role that is not one of the three; ErrSSOUserDisabled when an
// administrator deactivated the row; ErrSSOTenantMissing when the tenant
// does not exist; otherwise a store error "SSOUserUpsert: ...".
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "db/db.h"

namespace bc::identity {

// The sources of single-sign-on identities, as stored in users.auth_source.
inline constexpr std::string_view kSSOSourceLDAP = "ldap";
inline constexpr std::string_view kSSOSourceOIDC = "oidc";
inline constexpr std::string_view kSSOSourceSAML = "saml";

// "sso user is disabled"
const Error& ErrSSOUserDisabled();
// "sso tenant does not exist"
const Error& ErrSSOTenantMissing();

struct SSOUser {
  std::string id;         // canonical UUID of the user row: the tokens' user id
  std::string tenant_id;
  std::string username;
  std::string email;
  std::string role;
  bool created = false;   // this sign-in made the row
};

// Finds or makes the user row of (source, subject) in the tenant and
// brings its e-mail, display name and role up to date.
StatusOr<SSOUser> ProvisionSSOUser(db::DB& db, const Context& ctx, const std::string& tenant_id,
                                   std::string_view source, const std::string& subject,
                                   const std::string& email, const std::string& display_name,
                                   const std::string& role);

}  // namespace bc::identity
