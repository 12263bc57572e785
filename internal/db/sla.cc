#include "db/sla.h"

#include "db/db.h"
#include "db/row_stream.h"

namespace bc::db {

namespace {

constexpr const char* kSensorsSQL = R"(
SELECT s.id::text, s.name, COALESCE(EXTRACT(EPOCH FROM s.interval)::bigint, 0)
FROM sensors s
WHERE s.device_id = $1 AND s.tenant_id = $2)";

// Raw rows at the two partial ends, roll-up sample counts for the whole hours.
constexpr const char* kCountSQL = R"(
SELECT (SELECT count(*) FROM metrics m
        WHERE m.sensor_id = $1
          AND ((m.time >= $2 AND m.time < $3) OR (m.time >= $4 AND m.time < $5)))
     + COALESCE((SELECT sum(h.sample_count) FROM metrics_hourly h
                 WHERE h.sensor_id = $1 AND h.bucket >= $3 AND h.bucket < $4), 0))";

}  // namespace

StatusOr<std::vector<SLASensorRow>> SLASensors(Pool& pool, const Context& ctx,
                                               const std::string& tenant_id,
                                               const std::string& device_id) {
  std::vector<SLASensorRow> sensors;
  auto st = ForEachRow(ctx, pool, kSensorsSQL, Params(device_id, tenant_id),
                       [&](const Row& row) -> Status {
                         SLASensorRow s;
                         if (auto sc = Scan(row, s.id, s.name, s.interval_secs); !sc) {
                           return sc;
                         }
                         sensors.push_back(std::move(s));
                         return Ok();
                       });
  if (!st) return Fail(st.error());
  return sensors;
}

StatusOr<int64_t> SLASensorRowCount(Pool& pool, const Context& ctx, const std::string& sensor_id,
                                    const Time& from, const Time& head_end,
                                    const Time& tail_start, const Time& to) {
  auto rows = pool.Query(ctx, kCountSQL, Params(sensor_id, from, head_end, tail_start, to));
  if (!rows) return Fail(rows.error());
  int64_t count = 0;
  if (rows->size() > 0) {
    if (auto sc = ScanColumn(Row(*rows, 0), 0, count); !sc) return Fail(sc.error());
  }
  return count;
}

}  // namespace bc::db
