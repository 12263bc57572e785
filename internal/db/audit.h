// Store operations on the audit log of API requests (table audit_log_v2):
// writing rows in batches and listing a tenant's rows.
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "db/db.h"
#include "db/records.h"

namespace bc::db {

// One audited request. Absent ids are stored as NULL.
struct AuditRow {
  std::optional<std::string> tenant_id;  // a UUID text
  std::optional<std::string> user_id;    // a UUID text
  std::string method;                    // at most 10 characters
  std::string path;
  int status_code = 0;
  int64_t duration_ms = 0;
  std::string ip_addr;  // at most 45 characters
};

// Inserts the rows in one statement; all or none are stored.
// "AuditInsert: %w".
Status AuditInsert(DB& db, const Context& ctx, const std::vector<AuditRow>& rows);

struct AuditQuery {
  std::string tenant_id;
  int64_t limit = 100;
  int64_t offset = 0;
  std::optional<Time> from;  // created_at at or after
  std::optional<Time> to;    // created_at at or before
};

// The tenant's rows, newest first. "AuditList: %w", "AuditList scan: %w".
StatusOr<std::vector<AuditEntry>> AuditList(DB& db, const Context& ctx, const AuditQuery& q);

}  // namespace bc::db
