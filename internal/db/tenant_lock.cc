#include "db/tenant_lock.h"

namespace bc::db {

Status WithTenantLock(DB& db, const Context& ctx, std::string_view op, std::string_view lock,
                      const std::string& tenant_id, const std::function<Status(Conn&)>& body) {
  auto conn = db.pool().Acquire(ctx);
  if (!conn) return Fail(Error::Wrap(op, conn.error()));
  if (auto r = conn->Exec(ctx, "BEGIN"); !r) return Fail(Error::Wrap(op, r.error()));
  // A connection given back inside its transaction is closed by the pool,
  // so every way out below that skips COMMIT or ROLLBACK still releases the
  // lock.
  auto locked = conn->Query(ctx, "SELECT pg_advisory_xact_lock(hashtext($1), hashtext($2::uuid::text))",
                            Params(lock, tenant_id));
  if (!locked) {
    (void)conn->Exec(ctx, "ROLLBACK");
    return Fail(Error::Wrap(op, locked.error()));
  }
  if (auto st = body(*conn); !st) {
    (void)conn->Exec(ctx, "ROLLBACK");
    return st;
  }
  if (auto r = conn->Exec(ctx, "COMMIT"); !r) return Fail(Error::Wrap(op, r.error()));
  return Ok();
}

OneRow CallOneOn(Conn& conn, const Context& ctx, std::string_view procedure,
                 const std::vector<Param>& args) {
  return OneRow(conn.Query(ctx, CallStatement(procedure, static_cast<int>(args.size())), args));
}

}  // namespace bc::db
