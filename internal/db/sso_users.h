// Store operations on the user rows of single-sign-on identities: one row
// per (tenant, source, subject), made at the first sign-in and refreshed at
// each later one. The rows carry no password hash.
//
// Called by identity::ProvisionSSOUser (identity/sso_users.h), which checks
// the input first. Errors carry "SSOUserUpsert: " in front and keep the
// store's sentinels testable: ErrNotAuthorized when the tenant does not
// exist, ErrDuplicate when the chosen username is held by another row.
//
// Thread-safety: safe for concurrent use; concurrent first sign-ins of one
// identity end with one row (the insert is arbitrated by a unique index).
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "db/db.h"

namespace bc::db {

struct SSOUserParams {
  std::string tenant_id;
  std::string source;   // "ldap", "oidc", "saml"
  std::string subject;  // the identity's stable name at the source
  std::string username; // used only when the row is made
  std::string email;
  std::string display_name;
  std::string role;
};

struct SSOUserRow {
  std::string id;
  std::string username;
  bool is_active = false;
  bool created = false;  // made by this call
};

// Makes the row, or updates e-mail, display name and role of the existing
// one and records the login time. The username of an existing row never
// changes.
StatusOr<SSOUserRow> SSOUserUpsert(DB& db, const Context& ctx, const SSOUserParams& p);

}  // namespace bc::db
