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

AlertScanSensor AlertScanRow::Record() const {
  AlertScanSensor s;
  s.sensor_id = sensor_id;
  s.tenant_id = tenant_id;
  s.device_id = device_id;
  s.sensor_type = sensor_type;
  s.status = status;
  s.sensor_name = sensor_name;
  s.device_name = device_name;
  s.device_address = device_address;
  s.dependency_sensor_id = dependency_sensor_id;
  s.cfg_err_threshold = cfg_err_threshold;
  s.cfg_warn_threshold = cfg_warn_threshold;
  s.cfg_threshold = cfg_threshold;
  s.has_value = has_value;
  s.value = value;
  return s;
}

StatusOr<AlertScan> ScanAlertSensors(DB& db, const Context& ctx,
                                     const std::function<void(const Error&)>& on_bad_row) {
  constexpr std::string_view op = "AlertScanSensors";
  // The query touches every sensor, so the planner's cost passes the JIT
  // threshold at a few ten thousand sensors, and compiling it costs more
  // than it saves (about half a second at 100,000 sensors): off for this
  // statement.
  AlertScan scan;
  {
    auto conn = db.pool().Acquire(ctx);
    if (!conn) return Fail(Error::Wrap(op, conn.error()));
    if (auto r = conn->Exec(ctx, "SET jit = off"); !r) return Fail(Error::Wrap(op, r.error()));
    auto rows = conn->Query(ctx, kScanSql, Params(kAlertSampleWindowSeconds));
    if (auto r = conn->Exec(ctx, "RESET jit"); !r) conn->MarkBroken();
    if (!rows) return Fail(Error::Wrap(op, rows.error()));
    scan.result_ = std::move(*rows);
  }
  const Rows& rows = scan.result_;
  scan.rows_.reserve(rows.size());
  // The rows are checked as AlertScanSensors' records read them: its text
  // columns refuse only NULL, so only a NULL one is read into the scratch
  // text, for the same error; the sample is parsed as it would be.
  constexpr int kTextColumns[] = {0, 2, 3, 4, 5, 6, 7, 8};
  std::string scratch;
  for (int i = 0; i < rows.size(); ++i) {
    Row row(rows, i);
    Status st = Ok();
    for (int col : kTextColumns) {
      if (row.IsNull(col)) {
        st = ScanColumn(row, col, scratch);
        break;
      }
    }
    std::optional<double> value;
    if (st) st = ScanColumn(row, 12, value);
    if (!st) {
      if (on_bad_row) on_bad_row(st.error());
      continue;
    }
    AlertScanRow& s = scan.rows_.emplace_back();
    s.sensor_id = row.Value(0);
    s.tenant_id = row.Value(1);  // NULL reads as ""
    s.device_id = row.Value(2);
    s.sensor_type = row.Value(3);
    s.status = row.Value(4);
    s.sensor_name = row.Value(5);
    s.device_name = row.Value(6);
    s.device_address = row.Value(7);
    s.dependency_sensor_id = row.Value(8);
    // NULL members read as empty texts.
    s.cfg_err_threshold = row.Value(9);
    s.cfg_warn_threshold = row.Value(10);
    s.cfg_threshold = row.Value(11);
    s.has_value = value.has_value();
    s.value = value.value_or(0);
  }
  return scan;
}

StatusOr<std::vector<AlertScanSensor>> AlertScanSensors(
    DB& db, const Context& ctx, const std::function<void(const Error&)>& on_bad_row) {
  auto scan = ScanAlertSensors(db, ctx, on_bad_row);
  if (!scan) return Fail(scan.error());
  std::vector<AlertScanSensor> out;
  out.reserve(scan->rows().size());
  for (const auto& row : scan->rows()) out.push_back(row.Record());
  return out;
}

}  // namespace bc::db
