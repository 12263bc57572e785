#include "db/maintenance.h"

namespace bc::db {

namespace {

constexpr const char* kWindowColumns =
    "id::text, tenant_id::text, device_id::text, sensor_id::text, name, starts_at, ends_at, "
    "recurring_cron, created_at";

Status ReadWindow(const Row& row, MaintenanceWindow& w) {
  std::optional<Time> starts, ends, created;
  auto st = Scan(row, w.id, w.tenant_id, w.device_id, w.sensor_id, w.name, starts, ends,
                 w.recurring_cron, created);
  w.starts_at = starts.value_or(Time{});
  w.ends_at = ends.value_or(Time{});
  w.created_at = created.value_or(Time{});
  return st;
}

StatusOr<std::vector<MaintenanceWindow>> QueryWindows(DB& db, const Context& ctx,
                                                      std::string_view op,
                                                      std::string_view where_order,
                                                      const std::vector<Param>& params) {
  return ReadRows<MaintenanceWindow>(
      op,
      db.pool().Query(ctx,
                      std::string("SELECT ") + kWindowColumns + " FROM maintenance_windows " +
                          std::string(where_order),
                      params),
      ReadWindow);
}

Status ExecWindow(DB& db, const Context& ctx, std::string_view op, std::string_view sql,
                  const std::vector<Param>& params) {
  auto r = db.pool().Query(ctx, sql, params);
  if (!r) return Fail(Error::Wrap(op, r.error()));
  return Ok();
}

}  // namespace

StatusOr<std::string> MaintenanceCreate(DB& db, const Context& ctx, const MaintenanceWindow& w) {
  std::optional<std::string> cron = w.recurring_cron;
  if (cron && cron->empty()) cron.reset();
  auto rows = db.pool().Query(
      ctx,
      "INSERT INTO maintenance_windows (tenant_id, device_id, sensor_id, name, starts_at, "
      "ends_at, recurring_cron) VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING id::text",
      Params(w.tenant_id, w.device_id, w.sensor_id, w.name, w.starts_at, w.ends_at, cron));
  if (!rows) return Fail(Error::Wrap("MaintenanceCreate", rows.error()));
  return std::string(rows->Value(0, 0));
}

StatusOr<std::vector<MaintenanceWindow>> MaintenanceList(DB& db, const Context& ctx,
                                                         const std::string& tenant_id) {
  return QueryWindows(db, ctx, "MaintenanceList",
                      "WHERE tenant_id = $1 ORDER BY starts_at DESC, id", Params(tenant_id));
}

StatusOr<std::vector<MaintenanceWindow>> MaintenanceActive(DB& db, const Context& ctx,
                                                           const std::string& tenant_id) {
  return QueryWindows(db, ctx, "MaintenanceActive",
                      "WHERE tenant_id = $1 AND starts_at <= now() AND ends_at >= now() "
                      "ORDER BY starts_at, id",
                      Params(tenant_id));
}

StatusOr<MaintenanceWindow> MaintenanceGet(DB& db, const Context& ctx,
                                           const std::string& tenant_id,
                                           const std::string& window_id) {
  auto ws = QueryWindows(db, ctx, "MaintenanceGet", "WHERE id = $1 AND tenant_id = $2",
                         Params(window_id, tenant_id));
  if (!ws) return Fail(ws.error());
  if (ws->empty()) return Fail(Error::Wrap("MaintenanceGet", ErrNotFound()));
  return std::move(ws->front());
}

Status MaintenanceUpdate(DB& db, const Context& ctx, const std::string& tenant_id,
                         const std::string& window_id, const MaintenanceChange& c) {
  return ExecWindow(db, ctx, "MaintenanceUpdate",
                    "UPDATE maintenance_windows SET "
                    "name = COALESCE($3, name), "
                    "starts_at = COALESCE($4::timestamptz, starts_at), "
                    "ends_at = COALESCE($5::timestamptz, ends_at), "
                    "recurring_cron = COALESCE($6, recurring_cron) "
                    "WHERE id = $1 AND tenant_id = $2",
                    Params(window_id, tenant_id, c.name, c.starts_at, c.ends_at,
                           c.recurring_cron));
}

Status MaintenanceDelete(DB& db, const Context& ctx, const std::string& tenant_id,
                         const std::string& window_id) {
  return ExecWindow(db, ctx, "MaintenanceDelete",
                    "DELETE FROM maintenance_windows WHERE id = $1 AND tenant_id = $2",
                    Params(window_id, tenant_id));
}

StatusOr<SensorMaintenance> MaintenanceForSensor(DB& db, const Context& ctx,
                                                 const std::string& sensor_id) {
  constexpr std::string_view op = "MaintenanceForSensor";
  // One-off windows are judged here against the database's clock; recurring
  // ones are handed back with their length for the caller's cron test.
  auto rows = db.pool().Query(
      ctx,
      "SELECT COALESCE(mw.recurring_cron, '') <> '' AS recurring, "
      "       COALESCE(now() BETWEEN mw.starts_at AND mw.ends_at, false) AS holds_now, "
      "       mw.recurring_cron, "
      "       EXTRACT(EPOCH FROM (mw.ends_at - mw.starts_at))::float8 AS length_secs "
      "FROM sensors s "
      "JOIN maintenance_windows mw ON mw.tenant_id = s.tenant_id "
      "WHERE s.id = $1 "
      "  AND (mw.sensor_id = s.id OR mw.device_id = s.device_id "
      "       OR (mw.sensor_id IS NULL AND mw.device_id IS NULL))",
      Params(sensor_id));
  if (!rows) return Fail(Error::Wrap(op, rows.error()));
  SensorMaintenance out;
  for (int i = 0; i < rows->size(); ++i) {
    bool recurring = false, holds_now = false;
    std::optional<std::string> cron;
    std::optional<double> length_secs;
    if (!Scan(Row(*rows, i), recurring, holds_now, cron, length_secs)) continue;
    if (!recurring) {
      out.one_off_active = out.one_off_active || holds_now;
      continue;
    }
    if (!length_secs) continue;  // a start or an end is missing
    out.recurring.push_back(
        {*cron, std::chrono::nanoseconds(static_cast<int64_t>(*length_secs * 1e9))});
  }
  return out;
}

}  // namespace bc::db
