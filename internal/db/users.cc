#include "db/users.h"

#include "base/uuid.h"
#include "crypto/digest.h"
#include "db/tenant_lock.h"

namespace bc::db {

namespace {

// Reads a count from the first column of the first row.
StatusOr<int64_t> ReadCount(std::string_view op, StatusOr<Rows> rows) {
  if (!rows) return Fail(Error::Wrap(op, rows.error()));
  if (rows->size() == 0) return Fail(Error::Wrap(op, ErrNoRows()));
  int64_t n = 0;
  if (auto st = Scan(Row(*rows, 0), n); !st) return Fail(Error::Wrap(op, st.error()));
  return n;
}

constexpr const char* kCountByTenant = "SELECT COUNT(*) FROM users WHERE tenant_id = $1::uuid";

}  // namespace

const Error& ErrInviteRequired() {
  static const Error& e = *new Error(Error::New("db: invite token required"));
  return e;
}

// ---- Tenants ------------------------------------------------------------

StatusOr<std::string> ResolveTenantID(DB& db, const Context& ctx, std::string_view tenant) {
  if (auto id = ParseUUID(tenant)) return std::move(*id);
  auto rows = db.pool().Query(ctx, "SELECT id::text FROM tenants WHERE slug = $1 LIMIT 1",
                              Params(tenant));
  if (!rows) return Fail(Error::Wrap("ResolveTenantID", rows.error()));
  if (rows->size() == 0) return Fail(ErrNotFound());
  std::string id;
  if (auto st = Scan(Row(*rows, 0), id); !st) return Fail(Error::Wrap("ResolveTenantID", st.error()));
  return id;
}

StatusOr<std::string> TenantCreate(DB& db, const Context& ctx, const std::string& name,
                                   const std::string& slug, const RawJson& config) {
  int code = 0;
  std::optional<std::string> id;
  RawJson cfg = config.empty() ? RawJson{"{}"} : config;
  auto st = ReadOne("TenantCreate", db.CallOne(ctx, "tenant-c", Params(name, slug, cfg)), code, id);
  if (!st) return Fail(st.error());
  if (!id) return Fail(Error::Wrap("TenantCreate", ErrNoRows()));
  return std::move(*id);
}

StatusOr<models::Tenant> TenantGet(DB& db, const Context& ctx, const std::string& tenant_id) {
  int code = 0;
  std::optional<std::string> id, name, slug;
  models::Tenant t;
  std::optional<Time> created, updated;
  auto st = ReadOne("TenantGet", db.CallOne(ctx, "tenant-rone", Params(tenant_id)), code, id, name,
                    slug, t.config, created, updated);
  if (!st) return Fail(st.error());
  if (!id) return Fail(Error::Wrap("TenantGet", ErrNotFound()));
  t.id = std::move(*id);
  t.name = name.value_or("");
  t.slug = slug.value_or("");
  t.created_at = created.value_or(Time{});
  t.updated_at = updated.value_or(Time{});
  return t;
}

Status TenantUpdate(DB& db, const Context& ctx, const std::string& tenant_id,
                    const std::optional<std::string>& name, const RawJson& config) {
  int code = 0;
  return ReadOne("TenantUpdate", db.CallOne(ctx, "tenant-u", Params(tenant_id, name, config)), code);
}

Status TenantDelete(DB& db, const Context& ctx, const std::string& tenant_id) {
  auto rows = db.pool().Query(ctx, "DELETE FROM tenants WHERE id = $1::uuid", Params(tenant_id));
  if (!rows) return Fail(Error::Wrap("TenantDelete", rows.error()));
  if (rows->Affected() == 0) return Fail(ErrNotFound());
  return Ok();
}

// ---- Users --------------------------------------------------------------

StatusOr<std::string> UserCreate(DB& db, const Context& ctx, const std::string& tenant_id,
                                 const std::string& username, const std::string& email,
                                 const std::string& password,
                                 const std::optional<std::string>& role) {
  int code = 0;
  std::optional<std::string> id;
  auto st = ReadOne("UserCreate",
                    db.CallOne(ctx, "user-c", Params(tenant_id, username, email, password, role)),
                    code, id);
  if (!st) return Fail(st.error());
  if (!id) return Fail(Error::Wrap("UserCreate", ErrNoRows()));
  return std::move(*id);
}

StatusOr<std::vector<models::User>> UserList(DB& db, const Context& ctx,
                                             const std::string& tenant_id) {
  auto rows = db.Call(ctx, "user-rall", tenant_id);
  if (!rows) return Fail(Error::Wrap("UserList", rows.error()));
  std::vector<models::User> out;
  for (int i = 0; i < rows->size(); ++i) {
    int code = 0;
    std::optional<std::string> id, username;
    std::optional<bool> active;
    std::optional<Time> created;
    models::User u;
    if (auto st = Scan(Row(*rows, i), code, id, username, u.email, u.role, active, created); !st) {
      return Fail(Error::Wrap("UserList scan", st.error()));
    }
    if (code != 0 || !id) continue;
    u.id = std::move(*id);
    u.tenant_id = tenant_id;
    u.username = username.value_or("");
    u.is_active = active.value_or(false);
    u.created_at = created.value_or(Time{});
    out.push_back(std::move(u));
  }
  return out;
}

StatusOr<models::User> UserGetByID(DB& db, const Context& ctx, const std::string& tenant_id,
                                   const std::string& user_id) {
  int code = 0;
  std::optional<std::string> id, username;
  std::optional<bool> active;
  std::optional<Time> created;
  models::User u;
  auto st = ReadOne("UserGetByID", db.CallOne(ctx, "user-rone", Params(tenant_id, user_id)), code,
                    id, username, u.email, u.role, active, u.last_login, created);
  if (!st) return Fail(st.error());
  if (!id) return Fail(Error::Wrap("UserGetByID", ErrNotFound()));
  u.id = std::move(*id);
  u.tenant_id = tenant_id;
  u.username = username.value_or("");
  u.is_active = active.value_or(false);
  u.created_at = created.value_or(Time{});
  return u;
}

Status UserUpdate(DB& db, const Context& ctx, const std::string& tenant_id,
                  const std::string& user_id, const std::optional<std::string>& email,
                  const std::optional<std::string>& role, const std::optional<bool>& is_active) {
  int code = 0;
  auto st = db.CallOne(ctx, "user-u",
                       Params(tenant_id, user_id, std::nullopt, email, is_active, role))
                .Scan(code);
  if (!st) return Fail(Error::Wrap("UserUpdate", st.error()));
  if (auto e = MapCode(code)) return Fail(*e);
  return Ok();
}

StatusOr<std::string> UserAuthenticate(DB& db, const Context& ctx, const std::string& tenant_id,
                                       const std::string& username, const std::string& password) {
  int code = 0;
  std::optional<std::string> id;
  auto st = ReadOne("UserAuthenticate",
                    db.CallOne(ctx, "user-auth-v", Params(tenant_id, username, password)), code, id);
  if (!st) return Fail(st.error());
  if (!id) return Fail(Error::Wrap("UserAuthenticate", ErrNotAuthorized()));
  return std::move(*id);
}

StatusOr<int64_t> UserCountByTenant(DB& db, const Context& ctx, const std::string& tenant_id) {
  return ReadCount("UserCountByTenant", db.pool().Query(ctx, kCountByTenant, Params(tenant_id)));
}

StatusOr<int64_t> UserCountAll(DB& db, const Context& ctx) {
  return ReadCount("UserCountAll", db.pool().Query(ctx, "SELECT COUNT(*) FROM users"));
}

StatusOr<std::string> UserByEmail(DB& db, const Context& ctx, const std::string& tenant_id,
                                  const std::string& email) {
  auto rows = db.pool().Query(ctx,
                              "SELECT id::text FROM users WHERE tenant_id = $1::uuid AND email = $2 "
                              "AND is_active = true AND sso_subject IS NULL LIMIT 1",
                              Params(tenant_id, email));
  if (!rows || rows->size() == 0) return Fail(ErrNotFound());
  std::string id;
  if (!Scan(Row(*rows, 0), id)) return Fail(ErrNotFound());
  return id;
}

StatusOr<std::optional<UserCredentials>> UserCredentialsGet(DB& db, const Context& ctx,
                                                           const std::string& tenant_id,
                                                           const std::string& username) {
  auto rows = db.pool().Query(ctx,
                              "SELECT id::text, password_hash, is_active FROM users "
                              "WHERE tenant_id = $1::uuid AND username = $2",
                              Params(tenant_id, username));
  if (!rows) return Fail(Error::Wrap("UserCredentialsGet", rows.error()));
  if (rows->size() == 0) return std::optional<UserCredentials>();
  UserCredentials c;
  std::optional<bool> active;
  if (auto st = Scan(Row(*rows, 0), c.id, c.password_hash, active); !st) {
    return Fail(Error::Wrap("UserCredentialsGet", st.error()));
  }
  c.is_active = active.value_or(false);
  return std::optional<UserCredentials>(std::move(c));
}

Status UserRecordLogin(DB& db, const Context& ctx, const std::string& user_id) {
  auto rows = db.pool().Query(ctx, "UPDATE users SET last_login = now() WHERE id = $1::uuid",
                              Params(user_id));
  if (!rows) return Fail(Error::Wrap("UserRecordLogin", rows.error()));
  return Ok();
}

// ---- Registration -------------------------------------------------------

StatusOr<Registration> UserRegister(DB& db, const Context& ctx, const RegisterParams& p) {
  Registration out;
  std::optional<Error> create_err;
  auto st = WithTenantLock(db, ctx, "UserRegister", kUserRegisterLock, p.tenant_id, [&](Conn& conn) -> Status {
    auto count = ReadCount("UserRegister", conn.Query(ctx, kCountByTenant, Params(p.tenant_id)));
    if (!count) return Fail(count.error());
    out.role = *count == 0 ? "admin" : "viewer";
    if (*count > 0 && p.invite_required) {
      if (!p.invite_token || p.invite_token->empty()) return Fail(ErrInviteRequired());
      auto del = conn.Query(ctx,
                            "DELETE FROM invite_tokens WHERE token = $1 AND tenant_id = $2::uuid "
                            "AND (expires_at IS NULL OR expires_at > now())",
                            Params(crypto::Sha256Hex(*p.invite_token), p.tenant_id));
      if (!del) return Fail(Error::Wrap("InviteConsume", del.error()));
      if (del->Affected() == 0) return Fail(ErrNotFound());
    }
    int code = 0;
    std::optional<std::string> id;
    auto made = ReadOne("UserCreate",
                        CallOneOn(conn, ctx, "user-c",
                                  Params(p.tenant_id, p.username, p.email, p.password, out.role)),
                        code, id);
    if (!made) {
      // A taken username still uses the invitation up: commit, then report.
      if (made.error().Is(ErrDuplicate())) {
        create_err = made.error();
        return Ok();
      }
      return Fail(made.error());
    }
    if (!id) return Fail(Error::Wrap("UserCreate", ErrNoRows()));
    out.user_id = std::move(*id);
    return Ok();
  });
  if (!st) return Fail(st.error());
  if (create_err) return Fail(*create_err);
  return out;
}

}  // namespace bc::db
