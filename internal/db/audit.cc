#include "db/audit.h"

namespace bc::db {

Status AuditInsert(DB& db, const Context& ctx, const std::vector<AuditRow>& rows) {
  if (rows.empty()) return Ok();
  constexpr int kColumns = 7;
  std::string sql =
      "INSERT INTO audit_log_v2 (tenant_id, user_id, method, path, status_code, duration_ms, "
      "ip_addr) VALUES ";
  std::vector<Param> params;
  params.reserve(rows.size() * kColumns);
  int n = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const AuditRow& r = rows[i];
    if (i > 0) sql += ',';
    sql += fmt::format("(${}::uuid,${}::uuid,${},${},${}::int,${}::bigint,${})", n + 1, n + 2,
                       n + 3, n + 4, n + 5, n + 6, n + 7);
    n += kColumns;
    params.push_back(ToParam(r.tenant_id));
    params.push_back(ToParam(r.user_id));
    params.push_back(ToParam(r.method));
    params.push_back(ToParam(r.path));
    params.push_back(ToParam(r.status_code));
    params.push_back(ToParam(static_cast<long long>(r.duration_ms)));
    params.push_back(ToParam(r.ip_addr));
  }
  auto res = db.pool().Query(ctx, sql, params);
  if (!res) return Fail(Error::Wrap("AuditInsert", res.error()));
  return Ok();
}

StatusOr<std::vector<AuditEntry>> AuditList(DB& db, const Context& ctx, const AuditQuery& q) {
  std::string sql =
      "SELECT id::text, tenant_id::text, user_id::text, method, path, status_code, duration_ms, "
      "ip_addr, created_at FROM audit_log_v2 WHERE tenant_id = $1::uuid";
  std::vector<Param> params = Params(q.tenant_id, static_cast<long long>(q.limit),
                                     static_cast<long long>(q.offset));
  if (q.from) {
    params.push_back(ToParam(*q.from));
    sql += fmt::format(" AND created_at >= ${}", params.size());
  }
  if (q.to) {
    params.push_back(ToParam(*q.to));
    sql += fmt::format(" AND created_at <= ${}", params.size());
  }
  sql += " ORDER BY created_at DESC LIMIT $2 OFFSET $3";
  auto rows = db.pool().Query(ctx, sql, params);
  if (!rows) return Fail(Error::Wrap("AuditList", rows.error()));
  std::vector<AuditEntry> out;
  out.reserve(rows->size());
  for (int i = 0; i < rows->size(); ++i) {
    AuditEntry e;
    if (auto st = Scan(Row(*rows, i), e.id, e.tenant_id, e.user_id, e.method, e.path, e.status_code,
                       e.duration_ms, e.ip_addr, e.created_at);
        !st) {
      return Fail(Error::Wrap("AuditList scan", st.error()));
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace bc::db
