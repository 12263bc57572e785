// Store operations on single-use tokens: registration invitations and
// password resets.
//
// Callers hand in the raw token as they gave it out; the store keeps and
// looks up only its SHA-256 (lower-case hexadecimal), so a copy of the
// tables never yields a usable token. Each consumption is one conditional
// statement, so of two concurrent uses of one token exactly one succeeds.
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "db/db.h"

namespace bc::db {

// Stores an invitation into `tenant_id` made by `created_by`; an absent
// expiry never expires. "InviteCreate: %w".
Status InviteCreate(DB& db, const Context& ctx, const std::string& token,
                    const std::string& created_by, const std::string& tenant_id,
                    const std::optional<Time>& expires_at);

// Deletes the invitation when it belongs to the tenant and has not expired.
// ErrNotFound bare when nothing was deleted; "InviteConsume: %w" for a
// failed statement.
Status InviteConsume(DB& db, const Context& ctx, const std::string& token,
                     const std::string& tenant_id);

// Stores a reset token of the user, unused. "PasswordResetCreate: %w".
Status PasswordResetCreate(DB& db, const Context& ctx, const std::string& token,
                           const std::string& user_id, const std::string& tenant_id,
                           const Time& expires_at);

struct PasswordResetUser {
  std::string user_id;
  std::string tenant_id;
};

// Marks the token used when it is unused and unexpired, then sets the
// user's password hash to `new_hash` (made by the caller: bcrypt "$2a$",
// cost 10). ErrNotFound bare for an unknown token, ErrNotAuthorized bare
// for a used or expired one; "PasswordResetConsume: update password: %w"
// when the hash cannot be stored (the token then stays used).
StatusOr<PasswordResetUser> PasswordResetConsume(DB& db, const Context& ctx,
                                                 const std::string& token,
                                                 const std::string& new_hash);

}  // namespace bc::db
