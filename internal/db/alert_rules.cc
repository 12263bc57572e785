#include "db/alert_rules.h"

namespace bc::db {

namespace {

constexpr const char* kRuleColumns =
    "id::text, tenant_id::text, sensor_id::text, condition, threshold, severity, message, "
    "enabled, created_at";

Status ReadRule(const Row& row, AlertRule& r) {
  return Scan(row, r.id, r.tenant_id, r.sensor_id, r.condition, r.threshold, r.severity,
              r.message, r.enabled, r.created_at);
}

StatusOr<std::vector<AlertRule>> QueryRules(DB& db, const Context& ctx, std::string_view op,
                                            std::string_view where_order,
                                            const std::vector<Param>& params) {
  return ReadRows<AlertRule>(
      op,
      db.pool().Query(ctx,
                      std::string("SELECT ") + kRuleColumns + " FROM alert_rules_v2 " +
                          std::string(where_order),
                      params),
      ReadRule);
}

}  // namespace

StatusOr<std::string> AlertRuleCreate(DB& db, const Context& ctx, const std::string& tenant_id,
                                      const std::optional<std::string>& sensor_id,
                                      const std::string& condition, double threshold,
                                      const std::string& severity,
                                      const std::optional<std::string>& message) {
  constexpr std::string_view op = "AlertRuleCreate";
  auto rows = db.pool().Query(
      ctx,
      "INSERT INTO alert_rules_v2 (tenant_id, sensor_id, condition, threshold, severity, message) "
      "SELECT $1::uuid, $2::uuid, $3::text, $4::float8, $5::text, $6::text "
      "WHERE $2::uuid IS NULL OR EXISTS (SELECT 1 FROM sensors s "
      "                                  WHERE s.id = $2::uuid AND s.tenant_id = $1::uuid) "
      "RETURNING id::text",
      Params(tenant_id, sensor_id, condition, threshold, severity, message));
  if (!rows) return Fail(Error::Wrap(op, rows.error()));
  if (rows->size() == 0) return Fail(Error::Wrap(op, ErrInvalidInput()));
  return std::string(rows->Value(0, 0));
}

StatusOr<std::vector<AlertRule>> AlertRuleList(DB& db, const Context& ctx,
                                               const std::string& tenant_id) {
  return QueryRules(db, ctx, "AlertRuleList", "WHERE tenant_id = $1 ORDER BY created_at DESC, id",
                    Params(tenant_id));
}

StatusOr<AlertRule> AlertRuleGet(DB& db, const Context& ctx, const std::string& tenant_id,
                                 const std::string& rule_id) {
  auto rules = QueryRules(db, ctx, "AlertRuleGet", "WHERE id = $1 AND tenant_id = $2",
                          Params(rule_id, tenant_id));
  if (!rules) return Fail(rules.error());
  if (rules->empty()) return Fail(Error::Wrap("AlertRuleGet", ErrNotFound()));
  return std::move(rules->front());
}

Status AlertRuleUpdate(DB& db, const Context& ctx, const std::string& tenant_id,
                       const std::string& rule_id, const AlertRuleChange& c) {
  auto r = db.pool().Query(ctx,
                           "UPDATE alert_rules_v2 SET "
                           "condition = COALESCE($3, condition), "
                           "threshold = COALESCE($4, threshold), "
                           "severity = COALESCE($5, severity), "
                           "message = COALESCE($6, message), "
                           "enabled = COALESCE($7, enabled) "
                           "WHERE id = $1 AND tenant_id = $2",
                           Params(rule_id, tenant_id, c.condition, c.threshold, c.severity,
                                  c.message, c.enabled));
  if (!r) return Fail(Error::Wrap("AlertRuleUpdate", r.error()));
  return Ok();
}

Status AlertRuleDelete(DB& db, const Context& ctx, const std::string& tenant_id,
                       const std::string& rule_id) {
  auto r = db.pool().Query(ctx, "DELETE FROM alert_rules_v2 WHERE id = $1 AND tenant_id = $2",
                           Params(rule_id, tenant_id));
  if (!r) return Fail(Error::Wrap("AlertRuleDelete", r.error()));
  return Ok();
}

StatusOr<std::vector<AlertRule>> AlertRulesEnabled(DB& db, const Context& ctx) {
  return ReadRows<AlertRule>(
      "AlertRulesEnabled",
      db.pool().Query(ctx,
                      "SELECT id::text, tenant_id::text, sensor_id::text, condition, threshold, "
                      "severity, message FROM alert_rules_v2 "
                      "WHERE enabled AND sensor_id IS NOT NULL"),
      [](const Row& row, AlertRule& r) {
        r.enabled = true;
        return Scan(row, r.id, r.tenant_id, r.sensor_id, r.condition, r.threshold, r.severity,
                    r.message);
      });
}

}  // namespace bc::db
