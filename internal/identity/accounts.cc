#include "identity/accounts.h"

#include "crypto/digest.h"
#include "identity/validate.h"

namespace bc::identity {

const Error& ErrInvalidCredentials() {
  static const Error& e = *new Error(Error::New("invalid credentials"));
  return e;
}

const Error& ErrTokenGeneration() {
  static const Error& e = *new Error(Error::New("token generation failed"));
  return e;
}

namespace {

Status CheckNewAccount(const std::string& username, const std::string& email,
                       const std::string& password) {
  if (auto st = CheckUsername(username); !st) return st;
  if (auto st = CheckEmail(email); !st) return st;
  return CheckPasswordForm(password);
}

}  // namespace

StatusOr<std::string> Accounts::Authenticate(const Context& ctx, const std::string& tenant_id,
                                             const std::string& username,
                                             const std::string& password) {
  if (auto st = CheckPasswordForm(password); !st) return Fail(st.error());
  auto cred = db::UserCredentialsGet(db_, ctx, tenant_id, username);
  if (!cred) return Fail(cred.error());
  const bool usable = cred->has_value() && (*cred)->is_active && (*cred)->password_hash;
  auto match = hasher_.Matches(ctx, password, usable ? (*cred)->password_hash : std::nullopt);
  if (!match) return Fail(match.error());
  if (!*match) return Fail(ErrInvalidCredentials());
  if (auto st = db::UserRecordLogin(db_, ctx, (*cred)->id); !st) return Fail(st.error());
  return (*cred)->id;
}

StatusOr<db::Registration> Accounts::Register(const Context& ctx, const db::RegisterParams& p) {
  if (auto st = CheckNewAccount(p.username, p.email, p.password); !st) return Fail(st.error());
  return db::UserRegister(db_, ctx, p);
}

StatusOr<std::string> Accounts::CreateUser(const Context& ctx, const std::string& tenant_id,
                                           const std::string& username, const std::string& email,
                                           const std::string& password, const std::string& role) {
  if (auto st = CheckNewAccount(username, email, password); !st) return Fail(st.error());
  if (!IsValidRole(role)) {
    return Fail(Error::WrapText(std::string(kInvalidRoleMessage), ErrInvalidAccountInput()));
  }
  return db::UserCreate(db_, ctx, tenant_id, username, email, password, role);
}

StatusOr<Invitation> Accounts::Invite(const Context& ctx, const std::string& tenant_id,
                                      const std::string& created_by) {
  auto token = crypto::RandomHex(24);
  if (!token) return Fail(ErrTokenGeneration());
  // Whole seconds, as the expiry is shown.
  Time expires = Time::Now();
  expires.unix_sec += kInviteLifetime.count();
  expires.nsec = 0;
  Invitation inv{std::move(*token), expires};
  if (auto st = db::InviteCreate(db_, ctx, inv.token, created_by, tenant_id, inv.expires_at); !st) {
    return Fail(st.error());
  }
  return inv;
}

StatusOr<db::PasswordResetUser> Accounts::ResetPassword(const Context& ctx,
                                                        const std::string& token,
                                                        const std::string& new_password) {
  auto hash = hasher_.Hash(ctx, new_password);
  if (!hash) return Fail(hash.error());
  return db::PasswordResetConsume(db_, ctx, token, *hash);
}

}  // namespace bc::identity
