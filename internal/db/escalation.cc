#include "db/escalation.h"

namespace bc::db {

StatusOr<std::string> EscalationPolicyCreate(DB& db, const Context& ctx, const std::string& tenant_id,
                                             const std::string& name, const RawJson& steps, bool repeat_last) {
  auto rows = db.pool().Query(ctx,
                              "INSERT INTO escalation_policies (tenant_id, name, steps, repeat_last) "
                              "VALUES ($1, $2, $3::jsonb, $4) RETURNING id::text",
                              Params(tenant_id, name, steps, repeat_last));
  if (!rows) return Fail(Error::Wrap("EscalationPolicyCreate", rows.error()));
  return std::string(rows->Value(0, 0));
}

StatusOr<std::vector<EscalationPolicyRow>> EscalationPolicyList(DB& db, const Context& ctx,
                                                                const std::string& tenant_id) {
  return ReadRows<EscalationPolicyRow>(
      "EscalationPolicyList",
      db.pool().Query(ctx,
                      "SELECT id::text, tenant_id::text, name, steps::text, repeat_last, created_at::text, "
                      "updated_at::text FROM escalation_policies WHERE tenant_id = $1 "
                      "ORDER BY created_at DESC, id",
                      Params(tenant_id)),
      [](const Row& row, EscalationPolicyRow& p) {
        return Scan(row, p.id, p.tenant_id, p.name, p.steps, p.repeat_last, p.created_at, p.updated_at);
      });
}

Status EscalationPolicyUpdate(DB& db, const Context& ctx, const std::string& tenant_id,
                              const std::string& policy_id, const EscalationPolicyChange& c) {
  std::optional<RawJson> steps = c.steps;
  auto r = db.pool().Query(ctx,
                           "UPDATE escalation_policies SET "
                           "name = COALESCE($3, name), "
                           "steps = CASE WHEN $4::boolean THEN $5::jsonb ELSE steps END, "
                           "repeat_last = COALESCE($6, repeat_last), updated_at = now() "
                           "WHERE id = $1 AND tenant_id = $2",
                           Params(policy_id, tenant_id, c.name, steps.has_value(),
                                  steps.value_or(RawJson{"null"}), c.repeat_last));
  if (!r) return Fail(Error::Wrap("EscalationPolicyUpdate", r.error()));
  return Ok();
}

Status EscalationPolicyDelete(DB& db, const Context& ctx, const std::string& tenant_id,
                              const std::string& policy_id) {
  auto r = db.pool().Query(ctx, "DELETE FROM escalation_policies WHERE id = $1 AND tenant_id = $2",
                           Params(policy_id, tenant_id));
  if (!r) return Fail(Error::Wrap("EscalationPolicyDelete", r.error()));
  return Ok();
}

StatusOr<bool> EscalationPolicyOwned(DB& db, const Context& ctx, const std::string& tenant_id,
                                     const std::string& policy_id) {
  auto r = db.pool().Query(ctx, "SELECT 1 FROM escalation_policies WHERE id = $1 AND tenant_id = $2",
                           Params(policy_id, tenant_id));
  if (!r) return Fail(Error::Wrap("EscalationPolicyOwned", r.error()));
  return r->size() > 0;
}

StatusOr<std::optional<std::string>> TenantDefaultEscalationGet(DB& db, const Context& ctx,
                                                                const std::string& tenant_id) {
  constexpr std::string_view op = "TenantDefaultEscalationGet";
  auto r = db.pool().Query(ctx, "SELECT default_escalation_policy_id::text FROM tenants WHERE id = $1",
                           Params(tenant_id));
  if (!r) return Fail(Error::Wrap(op, r.error()));
  if (r->size() == 0) return Fail(Error::Wrap(op, ErrNotFound()));
  if (r->IsNull(0, 0)) return std::optional<std::string>();
  return std::optional<std::string>(std::string(r->Value(0, 0)));
}

Status TenantDefaultEscalationSet(DB& db, const Context& ctx, const std::string& tenant_id,
                                  const std::optional<std::string>& policy_id) {
  auto r = db.pool().Query(ctx, "UPDATE tenants SET default_escalation_policy_id = $2 WHERE id = $1",
                           Params(tenant_id, policy_id));
  if (!r) return Fail(Error::Wrap("TenantDefaultEscalationSet", r.error()));
  return Ok();
}

StatusOr<bool> GroupEscalationPolicySet(DB& db, const Context& ctx, const std::string& tenant_id,
                                        const std::string& group_id,
                                        const std::optional<std::string>& policy_id) {
  auto r = db.pool().Query(ctx,
                           "UPDATE device_groups SET escalation_policy_id = $3 WHERE id = $1 AND tenant_id = $2",
                           Params(group_id, tenant_id, policy_id));
  if (!r) return Fail(Error::Wrap("GroupEscalationPolicySet", r.error()));
  return r->Affected() > 0;
}

StatusOr<std::vector<std::string>> NotificationChannelsOfTenant(DB& db, const Context& ctx,
                                                                const std::string& tenant_id,
                                                                const std::vector<std::string>& ids) {
  return ReadRows<std::string>(
      "NotificationChannelsOfTenant",
      db.pool().Query(ctx,
                      "SELECT id::text FROM notification_configs "
                      "WHERE tenant_id = $1 AND id = ANY($2::text[]::uuid[])",
                      Params(tenant_id, ids)),
      [](const Row& row, std::string& id) { return Scan(row, id); });
}

StatusOr<std::vector<EscalationCandidate>> EscalationOpenAlerts(DB& db, const Context& ctx) {
  // The group walk stops at the first group with a policy; the store keeps
  // the tree free of cycles, and the depth bound guards the walk anyway.
  return ReadRows<EscalationCandidate>(
      "EscalationOpenAlerts",
      db.pool().Query(
          ctx,
          "WITH RECURSIVE open_alerts AS ("
          "  SELECT a.id, a.tenant_id, a.device_id, a.severity, a.message, a.escalation_level, "
          "         a.triggered_at, a.last_escalated_at "
          "  FROM alerts a "
          "  WHERE a.resolved_at IS NULL AND a.acknowledged_at IS NULL AND a.is_test IS NOT TRUE "
          "    AND a.triggered_at IS NOT NULL"
          "), chain AS ("
          "  SELECT d.id AS device_id, g.parent_id, g.escalation_policy_id, 0 AS depth "
          "  FROM devices d JOIN device_groups g ON g.id = d.group_id "
          "  WHERE d.id IN (SELECT device_id FROM open_alerts WHERE device_id IS NOT NULL) "
          "  UNION ALL "
          "  SELECT c.device_id, g.parent_id, g.escalation_policy_id, c.depth + 1 "
          "  FROM chain c JOIN device_groups g ON g.id = c.parent_id "
          "  WHERE c.escalation_policy_id IS NULL AND c.depth < 1000"
          "), group_policy AS ("
          "  SELECT DISTINCT ON (device_id) device_id, escalation_policy_id FROM chain "
          "  WHERE escalation_policy_id IS NOT NULL ORDER BY device_id, depth"
          ") "
          "SELECT o.id::text, o.tenant_id::text, COALESCE(o.device_id::text, ''), COALESCE(o.severity, ''), "
          "       COALESCE(o.message, ''), o.escalation_level, o.triggered_at, o.last_escalated_at, "
          "       COALESCE(gp.escalation_policy_id, t.default_escalation_policy_id)::text "
          "FROM open_alerts o "
          "LEFT JOIN group_policy gp ON gp.device_id = o.device_id "
          "LEFT JOIN tenants t ON t.id = o.tenant_id "
          "WHERE COALESCE(gp.escalation_policy_id, t.default_escalation_policy_id) IS NOT NULL "
          "ORDER BY o.triggered_at, o.id"),
      [](const Row& row, EscalationCandidate& a) {
        return Scan(row, a.id, a.tenant_id, a.device_id, a.severity, a.message, a.level, a.triggered_at,
                    a.last_escalated_at, a.policy_id);
      });
}

StatusOr<std::vector<StoredEscalationPolicy>> EscalationPoliciesByID(DB& db, const Context& ctx,
                                                                     const std::vector<std::string>& ids) {
  return ReadRows<StoredEscalationPolicy>(
      "EscalationPoliciesByID",
      db.pool().Query(ctx,
                      "SELECT id::text, tenant_id::text, steps::text, repeat_last FROM escalation_policies "
                      "WHERE id = ANY($1::text[]::uuid[])",
                      Params(ids)),
      [](const Row& row, StoredEscalationPolicy& p) {
        std::optional<std::string> tenant;
        auto st = Scan(row, p.id, tenant, p.steps, p.repeat_last);
        p.tenant_id = tenant.value_or("");
        return st;
      });
}

StatusOr<bool> EscalationClaim(DB& db, const Context& ctx, const std::string& alert_id, int from_level,
                               const std::optional<Time>& from_last, int level, const Time& at) {
  auto r = db.pool().Query(ctx,
                           "UPDATE alerts SET escalation_level = $4, last_escalated_at = $5 "
                           "WHERE id = $1 AND escalation_level = $2 "
                           "  AND last_escalated_at IS NOT DISTINCT FROM $3::timestamptz "
                           "  AND resolved_at IS NULL AND acknowledged_at IS NULL",
                           Params(alert_id, from_level, from_last, level, at));
  if (!r) return Fail(Error::Wrap("EscalationClaim", r.error()));
  return r->Affected() > 0;
}

}  // namespace bc::db
