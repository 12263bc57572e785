// GET /api/v2/audit-log: the caller's tenant's audit rows, newest first.
// The rows are written by the audit middleware (identity_guards.h).
#include "base/json.h"
#include "base/strings.h"
#include "control/api/bind.h"
#include "control/api/caller.h"
#include "control/api/store_errors.h"
#include "control/api/tenant.h"
#include "control/server.h"
#include "db/audit.h"
#include "models/json.h"

namespace bc::control {

void Server::HandleAuditLogList(http::Request& req, http::Response& res) {
  auto tenant_id = CallerTenant(req, res);
  if (!tenant_id) return;
  db::AuditQuery q{*tenant_id};
  // Unreadable values fall back to the defaults without an error.
  long long n = 0;
  if (ParseInt64(req.Query("limit"), n) && n >= 1) q.limit = n;
  if (ParseInt64(req.Query("offset"), n) && n >= 0) q.offset = n;
  if (auto from = req.QueryValue("from")) q.from = ParseRFC3339(*from);
  if (auto to = req.QueryValue("to")) q.to = ParseRFC3339(*to);
  auto rows = db::AuditList(*db_, req.ctx, q);
  if (!rows) return AnswerStoreFailure(req, res, rows.error());
  res.JSONText(200, models::ToJsonList(*rows));
}

}  // namespace bc::control
