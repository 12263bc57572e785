#include "db/invites.h"

#include "crypto/digest.h"

namespace bc::db {

Status InviteCreate(DB& db, const Context& ctx, const std::string& token,
                    const std::string& created_by, const std::string& tenant_id,
                    const std::optional<Time>& expires_at) {
  auto rows = db.pool().Query(ctx,
                              "INSERT INTO invite_tokens (token, created_by, tenant_id, expires_at) "
                              "VALUES ($1, $2::uuid, $3::uuid, $4)",
                              Params(crypto::Sha256Hex(token), created_by, tenant_id, expires_at));
  if (!rows) return Fail(Error::Wrap("InviteCreate", rows.error()));
  return Ok();
}

Status InviteConsume(DB& db, const Context& ctx, const std::string& token,
                     const std::string& tenant_id) {
  auto rows = db.pool().Query(ctx,
                              "DELETE FROM invite_tokens WHERE token = $1 AND tenant_id = $2::uuid "
                              "AND (expires_at IS NULL OR expires_at > now())",
                              Params(crypto::Sha256Hex(token), tenant_id));
  if (!rows) return Fail(Error::Wrap("InviteConsume", rows.error()));
  if (rows->Affected() == 0) return Fail(ErrNotFound());
  return Ok();
}

Status PasswordResetCreate(DB& db, const Context& ctx, const std::string& token,
                           const std::string& user_id, const std::string& tenant_id,
                           const Time& expires_at) {
  auto rows = db.pool().Query(ctx,
                              "INSERT INTO password_reset_tokens (token, user_id, tenant_id, expires_at) "
                              "VALUES ($1, $2, $3, $4)",
                              Params(crypto::Sha256Hex(token), user_id, tenant_id, expires_at));
  if (!rows) return Fail(Error::Wrap("PasswordResetCreate", rows.error()));
  return Ok();
}

StatusOr<PasswordResetUser> PasswordResetConsume(DB& db, const Context& ctx,
                                                 const std::string& token,
                                                 const std::string& new_hash) {
  const std::string digest = crypto::Sha256Hex(token);
  auto rows = db.pool().Query(ctx,
                              "UPDATE password_reset_tokens SET used = true "
                              "WHERE token = $1 AND used = false AND expires_at > now() "
                              "RETURNING user_id, tenant_id",
                              Params(digest));
  PasswordResetUser out;
  if (!rows || rows->size() == 0 || !Scan(Row(*rows, 0), out.user_id, out.tenant_id)) {
    auto known = db.pool().Query(ctx, "SELECT true FROM password_reset_tokens WHERE token = $1",
                                 Params(digest));
    if (!known || known->size() == 0) return Fail(ErrNotFound());
    return Fail(ErrNotAuthorized());
  }
  auto upd = db.pool().Query(ctx, "UPDATE users SET password_hash = $1 WHERE id = $2::uuid",
                             Params(new_hash, out.user_id));
  if (!upd) return Fail(Error::Wrap("PasswordResetConsume: update password", upd.error()));
  return out;
}

}  // namespace bc::db
