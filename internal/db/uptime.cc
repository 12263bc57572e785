#include "db/uptime.h"

#include <fmt/format.h>

#include "db/db.h"
#include "db/row_stream.h"

namespace bc::db {

namespace {

// Rows per sensor and bucket index for the sensors named; t is the raw row's
// time or the roll-up hour's start. The sensors come as a bound array of
// ids: the roll-up is a view that groups, and a join with `sensors` cannot
// be taken inside the grouping, so the view would group the rows of every
// tenant in the period before the device's were picked; a condition on a
// value reaches the tables under it, and its length guides the planner.
std::string CountSQL(std::string_view source, std::string_view t) {
  return fmt::format(R"(
SELECT r.sensor_id::text, floor(EXTRACT(EPOCH FROM (r.{1} - $2::timestamptz)) / $3)::bigint,
       count(*)
FROM {0} r
WHERE r.sensor_id = ANY($1::uuid[]) AND r.{1} >= $2 AND r.{1} < $4
GROUP BY 1, 2)",
                     source, t);
}

constexpr const char* kDeviceExistsSQL =
    "SELECT EXISTS (SELECT 1 FROM devices WHERE id = $1 AND tenant_id = $2)";

constexpr const char* kSensorsSQL = R"(
SELECT s.id::text, s.name, COALESCE(s.status, ''), COALESCE(s.message, ''),
       COALESCE(s.is_paused, FALSE), s.created_at,
       EXISTS (SELECT 1 FROM metrics m WHERE m.sensor_id = s.id),
       la.id::text, la.severity, la.triggered_at
FROM sensors s
LEFT JOIN LATERAL (
  SELECT a.id, a.severity, a.triggered_at FROM alerts a
  WHERE a.sensor_id = s.id AND a.is_test = FALSE
  ORDER BY a.triggered_at DESC LIMIT 1) la ON TRUE
WHERE s.device_id = $1 AND s.tenant_id = $2
ORDER BY s.name)";

constexpr const char* kSensorCreatedSQL =
    "SELECT created_at FROM sensors WHERE id = $1 AND tenant_id = $2";

constexpr const char* kSensorCountSQL = R"(
SELECT floor(EXTRACT(EPOCH FROM (m.time - $2::timestamptz)) / $3)::bigint, count(*)
FROM metrics m
WHERE m.sensor_id = $1 AND m.time >= $2 AND m.time < $4
GROUP BY 1)";

}  // namespace

StatusOr<bool> UptimeDeviceExists(Pool& pool, const Context& ctx, const std::string& tenant_id,
                                  const std::string& device_id) {
  auto exists = pool.Query(ctx, kDeviceExistsSQL, Params(device_id, tenant_id));
  if (!exists) return Fail(exists.error());
  bool found = false;
  if (exists->size() > 0) {
    if (auto sc = ScanColumn(Row(*exists, 0), 0, found); !sc) return Fail(sc.error());
  }
  return found;
}

StatusOr<std::vector<UptimeSensorRow>> UptimeSensors(Pool& pool, const Context& ctx,
                                                     const std::string& tenant_id,
                                                     const std::string& device_id) {
  std::vector<UptimeSensorRow> out;
  auto st = ForEachRow(ctx, pool, kSensorsSQL, Params(device_id, tenant_id),
                       [&](const Row& row) -> Status {
                         UptimeSensorRow s;
                         if (auto sc = Scan(row, s.sensor_id, s.name, s.status, s.message, s.paused,
                                            s.created, s.ever_polled, s.last_alert_id,
                                            s.last_alert_severity, s.last_alert_at);
                             !sc) {
                           return sc;
                         }
                         out.push_back(std::move(s));
                         return Ok();
                       });
  if (!st) return Fail(st.error());
  return out;
}

Status UptimeBucketCounts(
    Pool& pool, const Context& ctx, const std::vector<std::string>& sensor_ids,
    int64_t width_secs, const Time& start, const Time& end, bool rollup,
    const std::function<Status(const std::string& sensor_id, int64_t bucket, int64_t count)>& fn) {
  static const std::string kRaw = CountSQL("metrics", "time");
  static const std::string kRollup = CountSQL("metrics_hourly", "bucket");
  std::string sensor;
  return ForEachRow(ctx, pool, rollup ? kRollup : kRaw,
                    Params(sensor_ids, start, static_cast<long long>(width_secs), end),
                    [&](const Row& row) -> Status {
                      int64_t index = 0, count = 0;
                      if (auto sc = Scan(row, sensor, index, count); !sc) return sc;
                      return fn(sensor, index, count);
                    });
}

StatusOr<std::optional<Time>> UptimeSensorCreated(Pool& pool, const Context& ctx,
                                                  const std::string& tenant_id,
                                                  const std::string& sensor_id) {
  auto rows = pool.Query(ctx, kSensorCreatedSQL, Params(sensor_id, tenant_id));
  if (!rows) return Fail(rows.error());
  if (rows->size() == 0) return Fail(ErrNoRows());
  std::optional<Time> created;
  if (auto sc = ScanColumn(Row(*rows, 0), 0, created); !sc) return Fail(sc.error());
  return created;
}

Status UptimeSensorBucketCounts(Pool& pool, const Context& ctx, const std::string& sensor_id,
                                int64_t width_secs, const Time& start, const Time& end,
                                const std::function<Status(int64_t bucket, int64_t count)>& fn) {
  return ForEachRow(ctx, pool, kSensorCountSQL,
                    Params(sensor_id, start, static_cast<long long>(width_secs), end),
                    [&](const Row& row) -> Status {
                      int64_t index = 0, count = 0;
                      if (auto sc = Scan(row, index, count); !sc) return sc;
                      return fn(index, count);
                    });
}

}  // namespace bc::db
