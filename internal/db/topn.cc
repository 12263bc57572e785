#include "db/topn.h"

#include "db/db.h"
#include "db/row_stream.h"

namespace bc::db {

namespace {

// The reads of the hourly roll-up name the tenant's sensors by the array of
// their ids ($6), bound as a value: the roll-up is a view that groups (the
// pending copies of late rows with the rolled-up rows, the raw rows past the
// watermark), and only a condition on a value reaches the tables under it.
// A sub-select or a join with `sensors` cannot be taken inside the grouping,
// so the view would group the rows of every tenant in the range first. As a
// bound array, its length is known to the planner too, which then takes
// the sensors' rows by the index whether the tenant has few sensors or many.

// One row per sensor of the tenant with its row count in the range: raw rows
// at the partial ends, roll-up sample counts for the whole hours.
constexpr const char* kDowntimeSQL = R"(
WITH raw AS (
  SELECT m.sensor_id, count(*) AS n FROM metrics m
  WHERE m.sensor_id = ANY($6::uuid[])
    AND ((m.time >= $2 AND m.time < $3) OR (m.time >= $4 AND m.time < $5))
  GROUP BY m.sensor_id),
hourly AS (
  SELECT h.sensor_id, sum(h.sample_count) AS n FROM metrics_hourly h
  WHERE h.sensor_id = ANY($6::uuid[]) AND h.bucket >= $3 AND h.bucket < $4
  GROUP BY h.sensor_id)
SELECT s.id::text, s.name, d.id::text, d.name,
       COALESCE(EXTRACT(EPOCH FROM s.interval)::bigint, 0),
       COALESCE(raw.n, 0) + COALESCE(hourly.n, 0)
FROM sensors s
JOIN devices d ON d.id = s.device_id
LEFT JOIN raw ON raw.sensor_id = s.id
LEFT JOIN hourly ON hourly.sensor_id = s.id
WHERE s.tenant_id = $1)";

// The average of every latency row in the range: raw values at the partial
// ends, hourly averages weighted by their sample counts for the whole hours.
constexpr const char* kLatencySQL = R"(
WITH parts AS (
  SELECT m.sensor_id, sum(m.value) AS total, count(*)::numeric AS n FROM metrics m
  WHERE m.sensor_id = ANY($8::uuid[]) AND m.channel = ANY($6::text[])
    AND ((m.time >= $2 AND m.time < $3) OR (m.time >= $4 AND m.time < $5))
  GROUP BY m.sensor_id
  UNION ALL
  SELECT h.sensor_id, sum(h.avg_value * h.sample_count), sum(h.sample_count)::numeric
  FROM metrics_hourly h
  WHERE h.sensor_id = ANY($8::uuid[]) AND h.channel = ANY($6::text[])
    AND h.bucket >= $3 AND h.bucket < $4
  GROUP BY h.sensor_id),
avgs AS (
  SELECT sensor_id, sum(total) / sum(n)::double precision AS avg
  FROM parts GROUP BY sensor_id HAVING sum(n) > 0)
SELECT s.id::text, s.name, d.id::text, d.name, a.avg
FROM sensors s
JOIN devices d ON d.id = s.device_id
JOIN avgs a ON a.sensor_id = s.id
WHERE s.tenant_id = $1
ORDER BY a.avg DESC, s.name ASC
LIMIT $7)";

constexpr const char* kSensorIDsSQL = "SELECT id::text FROM sensors WHERE tenant_id = $1";

constexpr const char* kAlertsSQL = R"(
SELECT s.id::text, s.name, d.id::text, d.name, count(a.id)
FROM sensors s
JOIN devices d ON d.id = s.device_id
JOIN alerts a ON a.sensor_id = s.id
WHERE s.tenant_id = $1 AND a.triggered_at >= $2 AND a.triggered_at < $3
GROUP BY s.id, s.name, d.id, d.name
ORDER BY count(a.id) DESC, s.name ASC
LIMIT $4)";

// Hands one row to `fn`, read as a ranked sensor (or the error of a row that
// cannot be read).
Status ValueRow(const Row& row, const std::function<Status(StatusOr<TopNValueRow>)>& fn) {
  TopNValueRow r;
  if (auto sc = Scan(row, r.sensor_id, r.sensor_name, r.device_id, r.device_name, r.value); !sc) {
    return fn(Fail(sc.error()));
  }
  return fn(std::move(r));
}

}  // namespace

StatusOr<std::vector<std::string>> TopNSensorIDs(Pool& pool, const Context& ctx,
                                                 const std::string& tenant_id) {
  auto rows = pool.Query(ctx, kSensorIDsSQL, Params(tenant_id));
  if (!rows) return Fail(rows.error());
  std::vector<std::string> ids(static_cast<size_t>(rows->size()));
  for (int i = 0; i < rows->size(); ++i) ids[static_cast<size_t>(i)] = rows->Value(i, 0);
  return ids;
}

Status TopNSensorCounts(Pool& pool, const Context& ctx, const std::string& tenant_id,
                        const std::vector<std::string>& sensor_ids, const Time& from,
                        const Time& head_end, const Time& tail_start, const Time& to,
                        const std::function<Status(StatusOr<TopNCountRow> row)>& fn) {
  return ForEachRow(ctx, pool, kDowntimeSQL,
                    Params(tenant_id, from, head_end, tail_start, to, sensor_ids),
                    [&](const Row& row) -> Status {
                      TopNCountRow r;
                      if (auto sc = Scan(row, r.sensor_id, r.sensor_name, r.device_id,
                                         r.device_name, r.interval_secs, r.count);
                          !sc) {
                        return fn(Fail(sc.error()));
                      }
                      return fn(std::move(r));
                    });
}

Status TopNLatency(Pool& pool, const Context& ctx, const std::string& tenant_id,
                   const std::vector<std::string>& sensor_ids, const Time& from,
                   const Time& head_end, const Time& tail_start, const Time& to,
                   const std::vector<std::string>& channels, int limit,
                   const std::function<Status(StatusOr<TopNValueRow> row)>& fn) {
  // Walked through a cursor, as the counts are, although it holds at most
  // `limit` rows: PostgreSQL plans a cursor's statement without parallel
  // workers. Planned with them (once other tenants' late rows had left the
  // raw rows' statistics behind), the read started workers for a branch
  // that gave no row, which cost more than the rest of the tenant's read.
  return ForEachRow(ctx, pool, kLatencySQL,
                    Params(tenant_id, from, head_end, tail_start, to, channels, limit, sensor_ids),
                    [&](const Row& row) { return ValueRow(row, fn); });
}

Status TopNAlerts(Pool& pool, const Context& ctx, const std::string& tenant_id, const Time& from,
                  const Time& to, int limit,
                  const std::function<Status(StatusOr<TopNValueRow> row)>& fn) {
  auto rows = pool.Query(ctx, kAlertsSQL, Params(tenant_id, from, to, limit));
  if (!rows) return Fail(rows.error());
  for (int i = 0; i < rows->size(); ++i) {
    if (auto st = ValueRow(Row(*rows, i), fn); !st) return st;
  }
  return Ok();
}

}  // namespace bc::db
