#include "db/alerts.h"

namespace bc::db {

namespace {

std::optional<std::string> NoneIfEmpty(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

}  // namespace

StatusOr<AlertCreated> AlertCreate(DB& db, const Context& ctx, const std::string& tenant_id,
                                   const std::string& rule_id, const std::string& sensor_id,
                                   const std::string& device_id, const std::string& severity,
                                   const std::optional<std::string>& message,
                                   const std::optional<double>& value,
                                   const std::optional<double>& threshold) {
  constexpr std::string_view op = "AlertCreate";
  int code = 0;
  std::optional<std::string> id;
  auto st = db.CallOne(ctx, "alert-c",
                       Params(tenant_id, NoneIfEmpty(rule_id), NoneIfEmpty(sensor_id),
                              NoneIfEmpty(device_id), severity, message, value, threshold))
                .Scan(code, id);
  if (!st) return Fail(Error::Wrap(op, st.error()));
  if (code == 1002 && id) return AlertCreated{*id, false};
  if (auto e = MapCode(code)) return Fail(Error::Wrap(op, *e));
  if (!id) return Fail(Error::New("AlertCreate: proc returned success with no id"));
  return AlertCreated{*id, true};
}

Status AlertAcknowledge(DB& db, const Context& ctx, const std::string& tenant_id,
                        const std::string& alert_id, const std::string& user_id,
                        const std::optional<std::string>& message) {
  int code = 0;
  return ReadOne("AlertAcknowledge",
                 db.CallOne(ctx, "alert-ack", Params(tenant_id, alert_id, user_id, message)),
                 code);
}

Status AlertResolve(DB& db, const Context& ctx, const std::string& tenant_id,
                    const std::string& alert_id) {
  int code = 0;
  return ReadOne("AlertResolve", db.CallOne(ctx, "alert-resolve", Params(tenant_id, alert_id)),
                 code);
}

StatusOr<std::vector<models::Alert>> AlertList(DB& db, const Context& ctx,
                                               const std::string& tenant_id) {
  return ReadList<models::Alert>(
      "AlertList", db.Call(ctx, "alert-rall", tenant_id), 1,
      [&](const Row& row, models::Alert& a) -> Status {
        int code = 0;
        std::optional<std::string> status, severity;
        std::optional<Time> triggered_at;
        auto st = Scan(row, code, a.id, status, severity, a.message, triggered_at, a.sensor_id,
                       a.device_id);
        if (!st) return st;
        a.tenant_id = tenant_id;
        a.status = status.value_or("");
        a.severity = severity.value_or("");
        a.triggered_at = triggered_at.value_or(Time{});
        return Ok();
      });
}

StatusOr<std::map<std::string, std::string>> AlertOpenBySensor(DB& db, const Context& ctx) {
  auto rows = db.pool().Query(ctx,
                              "SELECT sensor_id::text, id::text FROM alerts "
                              "WHERE resolved_at IS NULL AND sensor_id IS NOT NULL");
  if (!rows) return Fail(Error::Wrap("AlertOpenBySensor", rows.error()));
  std::map<std::string, std::string> out;
  for (int i = 0; i < rows->size(); ++i) {
    out.emplace(std::string(rows->Value(i, 0)), std::string(rows->Value(i, 1)));
  }
  return out;
}

Status AlertSetSuppressedBy(DB& db, const Context& ctx, const std::string& alert_id,
                            const std::string& parent_alert_id) {
  auto r = db.pool().Query(ctx, "UPDATE alerts SET suppressed_by = $2 WHERE id = $1",
                           Params(alert_id, parent_alert_id));
  if (!r) return Fail(Error::Wrap("AlertSetSuppressedBy", r.error()));
  return Ok();
}

StatusOr<std::map<std::string, AlertEscalation>> AlertEscalationStates(
    DB& db, const Context& ctx, const std::string& tenant_id,
    const std::vector<std::string>& alert_ids) {
  constexpr std::string_view op = "AlertEscalationStates";
  std::map<std::string, AlertEscalation> out;
  if (alert_ids.empty()) return out;
  auto rows = db.pool().Query(ctx,
                              "SELECT id::text, escalation_level, last_escalated_at FROM alerts "
                              "WHERE tenant_id = $1 AND id = ANY($2::uuid[])",
                              Params(tenant_id, alert_ids));
  if (!rows) return Fail(Error::Wrap(op, rows.error()));
  for (int i = 0; i < rows->size(); ++i) {
    std::string id;
    AlertEscalation e;
    if (!Scan(Row(*rows, i), id, e.level, e.last_escalated_at)) continue;
    out.emplace(std::move(id), e);
  }
  return out;
}

}  // namespace bc::db
