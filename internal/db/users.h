// Store operations on tenants and users: tenant look-up by id or slug, user
// creation, listing, reading, changing and counting, the password check of
// the database, and registration as one serialised step.
//
// Users and tenants are read and written through stored procedures; the
// look-ups by slug, e-mail and user name and the counts are plain
// statements. Errors carry the operation's name in front ("UserCreate: db:
// duplicate record") and keep the store's sentinels testable through the
// wrapping; where a comment says "bare", the sentinel itself comes back.
//
// Passwords: "user-c" hashes the given password in the database (bcrypt,
// cost 10). Nothing here ever puts a password or a hash into an error text.
//
// Thread-safety: safe for concurrent use; each call leases its own
// connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/db.h"
#include "models/models.h"

namespace bc::db {

// ---- Tenants ----------------------------------------------------------

// The id of a tenant named by id or slug. A text in one of the written
// forms of a UUID comes back in canonical lower-case form without a look-up
// (the tenant need not exist); any other text is looked up as a slug. No
// such slug: ErrNotFound bare; other failures "ResolveTenantID: %w".
StatusOr<std::string> ResolveTenantID(DB& db, const Context& ctx, std::string_view tenant);

// "tenant-c": ErrInvalidInput for an empty name or slug, ErrDuplicate for a
// slug in use. An empty config is stored as {}. "TenantCreate: %w".
StatusOr<std::string> TenantCreate(DB& db, const Context& ctx, const std::string& name,
                                   const std::string& slug, const RawJson& config);
// "tenant-rone": ErrNotFound. "TenantGet: %w".
StatusOr<models::Tenant> TenantGet(DB& db, const Context& ctx, const std::string& tenant_id);
// "tenant-u": an absent name or empty config keeps the stored value.
// ErrNotFound. "TenantUpdate: %w".
Status TenantUpdate(DB& db, const Context& ctx, const std::string& tenant_id,
                    const std::optional<std::string>& name, const RawJson& config);
// Deletes the tenant row (which fails while rows refer to it). ErrNotFound
// bare when no row matched; "TenantDelete: %w".
Status TenantDelete(DB& db, const Context& ctx, const std::string& tenant_id);

// ---- Users ------------------------------------------------------------

// "user-c": a new user whose password the database hashes. An absent role
// is stored as "viewer"; an empty e-mail is stored as the empty text.
// ErrInvalidInput: empty username or password; ErrNotAuthorized: no such
// tenant; ErrDuplicate: the tenant has the username. "UserCreate: %w".
StatusOr<std::string> UserCreate(DB& db, const Context& ctx, const std::string& tenant_id,
                                 const std::string& username, const std::string& email,
                                 const std::string& password,
                                 const std::optional<std::string>& role);

// "user-rall": the tenant's users, oldest first, without last_login; rows
// with a non-zero code or no id are skipped. "UserList: %w",
// "UserList scan: %w".
StatusOr<std::vector<models::User>> UserList(DB& db, const Context& ctx,
                                             const std::string& tenant_id);

// "user-rone": ErrNotFound when no user has the id, ErrNotAuthorized when
// it belongs to another tenant. auth_source stays empty. "UserGetByID: %w".
StatusOr<models::User> UserGetByID(DB& db, const Context& ctx, const std::string& tenant_id,
                                   const std::string& user_id);

// "user-u": sets each given member; the username never changes. A failed
// call is "UserUpdate: %w"; the result code's sentinel comes back bare
// (ErrNotFound also for a user of another tenant).
Status UserUpdate(DB& db, const Context& ctx, const std::string& tenant_id,
                  const std::string& user_id, const std::optional<std::string>& email,
                  const std::optional<std::string>& role, const std::optional<bool>& is_active);

// "user-auth-v": the password check inside the database. Unknown,
// inactive, hashless and wrong-password users alike give ErrNotAuthorized;
// success records the login time. "UserAuthenticate: %w".
StatusOr<std::string> UserAuthenticate(DB& db, const Context& ctx, const std::string& tenant_id,
                                       const std::string& username, const std::string& password);

// Active and inactive users of the tenant. "UserCountByTenant: %w".
StatusOr<int64_t> UserCountByTenant(DB& db, const Context& ctx, const std::string& tenant_id);
// Every user of every tenant. "UserCountAll: %w".
StatusOr<int64_t> UserCountAll(DB& db, const Context& ctx);

// The id of an active local user of the tenant whose e-mail equals `email`
// exactly (single-sign-on rows never get a password by e-mail). Every failure (no such user, a tenant that is not a UUID, the
// database) gives ErrNotFound bare.
StatusOr<std::string> UserByEmail(DB& db, const Context& ctx, const std::string& tenant_id,
                                  const std::string& email);

// What a password sign-in checked in the program needs of a user.
struct UserCredentials {
  std::string id;
  std::optional<std::string> password_hash;  // absent for accounts without a password
  bool is_active = false;
};

// The user with exactly this username in the tenant; nullopt when there is
// none. "UserCredentialsGet: %w".
StatusOr<std::optional<UserCredentials>> UserCredentialsGet(DB& db, const Context& ctx,
                                                           const std::string& tenant_id,
                                                           const std::string& username);

// Sets the user's last login to now. "UserRecordLogin: %w".
Status UserRecordLogin(DB& db, const Context& ctx, const std::string& user_id);

// ---- Registration -----------------------------------------------------

// The tenant advisory lock (db/tenant_lock.h) under which registrations
// into one tenant run.
inline constexpr std::string_view kUserRegisterLock = "user-register";

// ErrInviteRequired: the tenant has users and no invitation was given.
const Error& ErrInviteRequired();  // "db: invite token required"

struct RegisterParams {
  std::string tenant_id;  // canonical UUID
  std::string username;
  std::string email;
  std::string password;
  std::optional<std::string> invite_token;  // the raw token as handed out
  bool invite_required = true;  // needed once the tenant has a user
};

struct Registration {
  std::string user_id;
  std::string role;  // "admin" for the tenant's first user, else "viewer"
};

// Self-registration as one transaction under the tenant's registration
// lock, so that of concurrent registrations into a tenant without users
// exactly one becomes its admin. A tenant without users gets an "admin"
// and needs no invitation. Otherwise the role is "viewer" and, when
// invitations are required, the invitation is consumed first (it must
// belong to this tenant and not have expired); it stays used up even when
// the username then turns out to be taken.
// Errors: ErrInviteRequired bare; ErrNotFound bare for an unknown, expired
// or foreign invitation (nothing changes); "UserCreate: %w" around
// ErrDuplicate, ErrInvalidInput or ErrNotAuthorized (no such tenant);
// "UserRegister: %w" for a failed transaction.
StatusOr<Registration> UserRegister(DB& db, const Context& ctx, const RegisterParams& p);

}  // namespace bc::db
