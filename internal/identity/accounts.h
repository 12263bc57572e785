// Local accounts: password sign-in, self-registration, user creation by an
// administrator, invitations and password resets, over the store
// (db/users.h, db/invites.h).
//
// Input is checked before anything is stored (identity/validate.h,
// CheckPasswordForm): such refusals test as ErrInvalidAccountInput or
// ErrPasswordRefused and carry a message for a 400 answer. Passwords are
// checked and hashed on the PasswordHasher's pool; a sign-in of an unknown,
// inactive or password-less account costs the same bcrypt work as a wrong
// password.
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "db/db.h"
#include "db/invites.h"
#include "db/users.h"
#include "identity/password.h"

namespace bc::identity {

// A sign-in that the account does not admit (unknown, inactive, no
// password, wrong password): "invalid credentials".
const Error& ErrInvalidCredentials();

// The random source failed while making a token: "token generation failed".
const Error& ErrTokenGeneration();

// Invitations are good for 7 days, reset tokens for an hour.
inline constexpr std::chrono::seconds kInviteLifetime{604800};
inline constexpr std::chrono::seconds kResetLifetime{3600};

struct Invitation {
  std::string token;  // 48 lower-case hexadecimal characters, shown once
  Time expires_at;
};

class Accounts {
 public:
  Accounts(db::DB& db, PasswordHasher& hasher) : db_(db), hasher_(hasher) {}

  // The id of the active user with this username and password in the
  // tenant (a canonical UUID); records the login time.
  // ErrInvalidCredentials, ErrPasswordRefused, or a store error.
  StatusOr<std::string> Authenticate(const Context& ctx, const std::string& tenant_id,
                                     const std::string& username, const std::string& password);

  // Checks username, e-mail and password, then db::UserRegister.
  StatusOr<db::Registration> Register(const Context& ctx, const db::RegisterParams& p);

  // Checks username, e-mail, password and role, then db::UserCreate.
  StatusOr<std::string> CreateUser(const Context& ctx, const std::string& tenant_id,
                                   const std::string& username, const std::string& email,
                                   const std::string& password, const std::string& role);

  // A new invitation into the tenant made by `created_by`.
  // ErrTokenGeneration when the random source fails; store errors.
  StatusOr<Invitation> Invite(const Context& ctx, const std::string& tenant_id,
                              const std::string& created_by);

  // Hashes the new password on the pool, then db::PasswordResetConsume. A
  // refused password leaves the token unused.
  StatusOr<db::PasswordResetUser> ResetPassword(const Context& ctx, const std::string& token,
                                                const std::string& new_password);

 private:
  db::DB& db_;
  PasswordHasher& hasher_;
};

}  // namespace bc::identity
