#include "db/status_summary.h"

#include "base/uuid.h"

namespace bc::db {

StatusOr<std::vector<SensorStatusEntry>> DeviceSensorStatusList(DB& db, const Context& ctx,
                                                                const std::string& tenant_id,
                                                                const std::string& device_id) {
  constexpr std::string_view op = "DeviceSensorStatusList";
  auto dev = ParseUUID(device_id);
  if (!dev) return std::vector<SensorStatusEntry>();
  auto rows = db.pool().Query(
      ctx, "SELECT id::text, name, status FROM sensors WHERE device_id = $1 AND tenant_id = $2",
      Params(*dev, tenant_id));
  if (!rows) return Fail(Error::Wrap(op, rows.error()));
  std::vector<SensorStatusEntry> out(rows->size());
  for (int i = 0; i < rows->size(); ++i) {
    auto& e = out[i];
    if (auto st = Scan(Row(*rows, i), e.id, e.name, e.status); !st) {
      return Fail(Error::Wrap(op, st.error()));
    }
  }
  return out;
}

StatusOr<SensorStatusDetail> SensorStatusDetailGet(DB& db, const Context& ctx,
                                                   const std::string& tenant_id,
                                                   const std::string& sensor_id) {
  constexpr std::string_view op = "SensorStatusDetailGet";
  auto sid = ParseUUID(sensor_id);
  if (!sid) return Fail(Error::Wrap(op, ErrNotFound()));
  auto rows = db.pool().Query(
      ctx, "SELECT status, name, status_since FROM sensors WHERE id = $1 AND tenant_id = $2",
      Params(*sid, tenant_id));
  if (!rows) return Fail(Error::Wrap(op, rows.error()));
  if (rows->size() == 0) return Fail(Error::Wrap(op, ErrNotFound()));
  SensorStatusDetail d;
  if (auto st = Scan(Row(*rows, 0), d.status, d.name, d.status_since); !st) {
    return Fail(Error::Wrap(op, st.error()));
  }
  return d;
}

StatusOr<std::optional<LatestSample>> SensorLatestSampleGet(DB& db, const Context& ctx,
                                                            const std::string& sensor_id) {
  constexpr std::string_view op = "SensorLatestSampleGet";
  auto sid = ParseUUID(sensor_id);
  if (!sid) return std::optional<LatestSample>();
  auto rows = db.pool().Query(
      ctx, "SELECT value, time FROM metrics WHERE sensor_id = $1 ORDER BY time DESC LIMIT 1",
      Params(*sid));
  if (!rows) return Fail(Error::Wrap(op, rows.error()));
  if (rows->size() == 0) return std::optional<LatestSample>();
  LatestSample s;
  if (auto st = Scan(Row(*rows, 0), s.value, s.time); !st) return Fail(Error::Wrap(op, st.error()));
  return std::optional<LatestSample>(s);
}

StatusOr<int64_t> DeviceCountForTenant(DB& db, const Context& ctx, const std::string& tenant_id) {
  constexpr std::string_view op = "DeviceCountForTenant";
  auto rows =
      db.pool().Query(ctx, "SELECT count(*) FROM devices WHERE tenant_id = $1", Params(tenant_id));
  if (!rows) return Fail(Error::Wrap(op, rows.error()));
  int64_t n = 0;
  if (rows->size() > 0) {
    if (auto st = Scan(Row(*rows, 0), n); !st) return Fail(Error::Wrap(op, st.error()));
  }
  return n;
}

StatusOr<std::vector<StatusCount>> SensorStatusCountsForTenant(DB& db, const Context& ctx,
                                                               const std::string& tenant_id) {
  constexpr std::string_view op = "SensorStatusCountsForTenant";
  auto rows = db.pool().Query(
      ctx, "SELECT status, count(*) FROM sensors WHERE tenant_id = $1 GROUP BY status",
      Params(tenant_id));
  if (!rows) return Fail(Error::Wrap(op, rows.error()));
  std::vector<StatusCount> out(rows->size());
  for (int i = 0; i < rows->size(); ++i) {
    if (auto st = Scan(Row(*rows, i), out[i].status, out[i].count); !st) {
      return Fail(Error::Wrap(op, st.error()));
    }
  }
  return out;
}

}  // namespace bc::db
