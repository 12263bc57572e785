#include "db/discovery_jobs.h"

#include "base/uuid.h"

namespace bc::db {

StatusOr<std::string> DiscoveryJobCreate(DB& db, const Context& ctx, const std::string& tenant_id,
                                         const std::string& cidr) {
  auto rows = db.pool().Query(
      ctx,
      "INSERT INTO discovery_jobs (tenant_id, status, cidr) VALUES ($1, 'running', $2) "
      "RETURNING id::text",
      Params(tenant_id, cidr));
  std::string id;
  auto st = OneRow(std::move(rows)).Scan(id);
  if (!st) return Fail(Error::Wrap("DiscoveryJobCreate", st.error()));
  return id;
}

Status DiscoveryJobFinish(DB& db, const Context& ctx, const std::string& job_id,
                          const std::string& status, const RawJson& results,
                          const std::optional<std::string>& error_msg) {
  auto rows = db.pool().Query(
      ctx,
      "UPDATE discovery_jobs SET status = $2, results = $3::jsonb, error_msg = $4, "
      "updated_at = now() WHERE id = $1",
      Params(job_id, status, results, error_msg));
  if (!rows) return Fail(Error::Wrap("DiscoveryJobFinish", rows.error()));
  if (rows->Affected() == 0) return Fail(Error::Wrap("DiscoveryJobFinish", ErrNotFound()));
  return Ok();
}

StatusOr<DiscoveryJob> DiscoveryJobGet(DB& db, const Context& ctx, const std::string& tenant_id,
                                       const std::string& job_id) {
  constexpr std::string_view op = "DiscoveryJobGet";
  if (!IsUUID(job_id) || !IsUUID(tenant_id)) return Fail(Error::Wrap(op, ErrNotFound()));
  auto rows = db.pool().Query(
      ctx,
      "SELECT status, cidr, results::text, error_msg, created_at, updated_at "
      "FROM discovery_jobs WHERE id = $1 AND tenant_id = $2",
      Params(job_id, tenant_id));
  DiscoveryJob job;
  job.id = job_id;
  std::optional<Time> created, updated;
  auto st = OneRow(std::move(rows)).Scan(job.status, job.cidr, job.results, job.error_msg,
                                         created, updated);
  if (!st) {
    if (st.error().Is(ErrNoRows())) return Fail(Error::Wrap(op, ErrNotFound()));
    return Fail(Error::Wrap(op, st.error()));
  }
  job.created_at = created.value_or(Time{});
  job.updated_at = updated.value_or(Time{});
  return job;
}

}  // namespace bc::db
