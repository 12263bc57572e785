#include "db/alert_scan.h"

namespace bc::db {

namespace {

// Only the threshold members of a configuration travel, never the whole
// document (which may be large and holds encrypted secrets).
constexpr const char* kScanSql = R"sql(
SELECT s.id::text, s.tenant_id::text, s.device_id::text, s.sensor_type,
       COALESCE(NULLIF(s.status, ''), 'unknown'),
       COALESCE(s.name, ''), COALESCE(d.name, ''), COALESCE(d.address, ''),
       COALESCE(s.dependency_sensor_id::text, ''),
       CASE WHEN jsonb_typeof(s.config) = 'object' THEN (s.config -> 'err_threshold')::text END,
       CASE WHEN jsonb_typeof(s.config) = 'object' THEN (s.config -> 'warn_threshold')::text END,
       CASE WHEN jsonb_typeof(s.config) = 'object' THEN (s.config -> 'threshold')::text END,
       m.value
FROM sensors s
JOIN devices d ON d.id = s.device_id
LEFT JOIN LATERAL (
    SELECT mm.value FROM metrics mm
    WHERE mm.sensor_id = s.id
      AND mm.time > now() - make_interval(secs => $1)
      AND (s.sensor_type <> 'pushsensor' OR mm.channel <> 'value')
    ORDER BY mm.time DESC
    LIMIT 1) m ON true
WHERE s.is_paused IS NOT TRUE
)sql";

}  // namespace

std::string_view AlertScanSql() { return kScanSql; }

StatusOr<std::vector<AlertScanSensor>> AlertScanSensors(
    DB& db, const Context& ctx, const std::function<void(const Error&)>& on_bad_row) {
  constexpr std::string_view op = "AlertScanSensors";
  // The query touches every sensor, so the planner's cost passes the JIT
  // threshold at a few ten thousand sensors, and compiling it costs more
  // than it saves (about half a second at 100,000 sensors): off for this
  // statement.
  auto conn = db.pool().Acquire(ctx);
  if (!conn) return Fail(Error::Wrap(op, conn.error()));
  if (auto r = conn->Exec(ctx, "SET jit = off"); !r) return Fail(Error::Wrap(op, r.error()));
  auto rows = conn->Query(ctx, kScanSql, Params(kAlertSampleWindowSeconds));
  if (auto r = conn->Exec(ctx, "RESET jit"); !r) conn->MarkBroken();
  if (!rows) return Fail(Error::Wrap(op, rows.error()));
  std::vector<AlertScanSensor> out;
  out.reserve(rows->size());
  for (int i = 0; i < rows->size(); ++i) {
    AlertScanSensor s;
    std::optional<std::string> tenant;
    std::optional<double> value;
    auto st = Scan(Row(*rows, i), s.sensor_id, tenant, s.device_id, s.sensor_type, s.status,
                   s.sensor_name, s.device_name, s.device_address, s.dependency_sensor_id);
    if (st) {
      Row row(*rows, i);
      // NULL members read as empty texts.
      s.cfg_err_threshold = std::string(row.Value(9));
      s.cfg_warn_threshold = std::string(row.Value(10));
      s.cfg_threshold = std::string(row.Value(11));
      st = ScanColumn(row, 12, value);
    }
    if (!st) {
      if (on_bad_row) on_bad_row(st.error());
      continue;
    }
    s.tenant_id = tenant.value_or("");
    s.has_value = value.has_value();
    s.value = value.value_or(0);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace bc::db
