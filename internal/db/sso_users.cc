#include "db/sso_users.h"

namespace bc::db {

namespace {

// xmax = 0 tells a freshly inserted row from one the conflict arm updated.
constexpr const char* kUpsert =
    "INSERT INTO users AS u (tenant_id, username, email, role, auth_source, sso_subject,"
    " display_name, is_active, last_login)"
    " VALUES ($1::uuid, $2, $3, $4, $5, $6, $7, TRUE, now())"
    " ON CONFLICT (tenant_id, auth_source, sso_subject) WHERE sso_subject IS NOT NULL"
    " DO UPDATE SET email = EXCLUDED.email, role = EXCLUDED.role,"
    " display_name = EXCLUDED.display_name, last_login = now()"
    " RETURNING u.id::text, u.username, COALESCE(u.is_active, FALSE), (u.xmax = 0)";

constexpr std::string_view kForeignKeyViolation = "23503";
constexpr std::string_view kUniqueViolation = "23505";

}  // namespace

StatusOr<SSOUserRow> SSOUserUpsert(DB& db, const Context& ctx, const SSOUserParams& p) {
  auto rows = db.pool().Query(ctx, kUpsert,
                              Params(p.tenant_id, p.username, p.email, p.role, p.source, p.subject,
                                     p.display_name));
  if (!rows) {
    if (rows.error().Code() == kForeignKeyViolation) {
      return Fail(Error::Wrap("SSOUserUpsert", ErrNotAuthorized()));
    }
    if (rows.error().Code() == kUniqueViolation) {
      return Fail(Error::Wrap("SSOUserUpsert", ErrDuplicate()));
    }
    return Fail(Error::Wrap("SSOUserUpsert", rows.error()));
  }
  if (rows->size() == 0) return Fail(Error::Wrap("SSOUserUpsert", ErrNoRows()));
  SSOUserRow out;
  if (auto st = Scan(Row(*rows, 0), out.id, out.username, out.is_active, out.created); !st) {
    return Fail(Error::Wrap("SSOUserUpsert", st.error()));
  }
  return out;
}

}  // namespace bc::db
