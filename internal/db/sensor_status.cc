#include "db/sensor_status.h"

#include "base/log.h"
#include "base/uuid.h"
#include "db/sensor_config.h"

namespace bc::db {
namespace {

// Reads check-list rows starting at column `first` (sensor id, device id,
// plugin, target, interval seconds, config) and decrypts their configs. A
// sensor whose secrets do not decrypt is skipped with one log line: its
// stored texts must never reach a monitored host as if they were secrets.
StatusOr<std::vector<NodeCheckConfig>> ReadCheckList(std::string_view op, StatusOr<Rows> rows,
                                                     bool has_code) {
  if (!rows) return Fail(Error::Wrap(op, rows.error()));
  const std::string scan_op = std::string(op) + " scan";
  std::vector<NodeCheckConfig> out;
  for (int i = 0; i < rows->size(); ++i) {
    Row row(*rows, i);
    int col = 0;
    if (has_code) {
      int code = 0;
      if (auto st = ScanColumn(row, col++, code); !st) return Fail(Error::Wrap(scan_op, st.error()));
      if (auto e = MapCode(code)) return Fail(Error::Wrap(op, *e));
    }
    NodeCheckConfig c;
    std::optional<std::string> target;
    RawJson stored;
    Status st = ScanColumn(row, col, c.sensor_id);
    if (st) st = ScanColumn(row, col + 1, c.device_id);
    if (st) st = ScanColumn(row, col + 2, c.plugin);
    if (st) st = ScanColumn(row, col + 3, target);
    if (st) st = ScanColumn(row, col + 4, c.interval_seconds);
    if (st) st = ScanColumn(row, col + 5, stored);
    if (!st) return Fail(Error::Wrap(scan_op, st.error()));
    c.target = target.value_or("");
    if (stored.empty()) {
      c.config = std::move(stored);
    } else if (auto dec = DecryptSensorConfig(stored); dec) {
      c.config = std::move(*dec);
    } else {
      Logf("{}: skipping sensor {}: {}", op, c.sensor_id, dec.error());
      continue;
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

Status SensorStatusUpdateByID(DB& db, const Context& ctx, const std::string& sensor_id,
                              const std::string& status, const std::string& message) {
  if (status.empty()) return Ok();
  std::optional<std::string> msg;
  if (!message.empty()) msg = message;
  int code = 0;
  return ReadOne("SensorStatusUpdateByID",
                 db.CallOne(ctx, "sensor-status-by-id-u", Params(sensor_id, status, msg)), code);
}

Status SensorSetNode(DB& db, const Context& ctx, const std::string& tenant_id,
                     const std::string& sensor_id, const std::optional<std::string>& node_id) {
  // A sensor id that is no UUID names no sensor; a node id that is none
  // cannot be stored.
  auto sid = ParseUUID(sensor_id);
  if (!sid) return Fail(ErrNotFound());
  std::optional<std::string> node;
  if (node_id) {
    node = ParseUUID(*node_id);
    if (!node) return Fail(Error::Wrap("SensorSetNode", ErrInvalidInput()));
  }
  auto rows = db.pool().Query(
      ctx, "UPDATE sensors SET sensor_node_id = $3 WHERE id = $1 AND tenant_id = $2",
      Params(*sid, tenant_id, node));
  if (!rows) return Fail(Error::Wrap("SensorSetNode", rows.error()));
  if (rows->Affected() == 0) return Fail(ErrNotFound());
  return Ok();
}

StatusOr<std::vector<NodeCheckConfig>> SensorNodeConfigs(DB& db, const Context& ctx,
                                                         const std::string& tenant_id,
                                                         const std::string& node_id) {
  return ReadCheckList("SensorNodeConfigs", db.Call(ctx, "sensor-rnode", tenant_id, node_id),
                       /*has_code=*/true);
}

StatusOr<std::vector<NodeCheckConfig>> SensorConfigsForNode(DB& db, const Context& ctx,
                                                            const std::string& node_id) {
  // Same selection and interval rule as "sensor-rnode", over every tenant.
  constexpr const char* kSQL = R"SQL(
    SELECT s.id::text, s.device_id::text, s.sensor_type, d.address,
           sensor_interval_seconds(s."interval"),
           s.config::text
      FROM sensors s
      JOIN devices d ON d.id = s.device_id
     WHERE NOT COALESCE(s.is_paused, false)
       AND (s.sensor_node_id IS NULL OR s.sensor_node_id = NULLIF($1, '')::uuid)
     ORDER BY s.created_at, s.id)SQL";
  return ReadCheckList("SensorConfigsForNode", db.pool().Query(ctx, kSQL, Params(node_id)),
                       /*has_code=*/false);
}

}  // namespace bc::db
