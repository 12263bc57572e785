#include "db/alert_delivery.h"

#include <optional>

#include "base/uuid.h"

namespace bc::db {

StatusOr<std::vector<std::string>> DeviceGroupChain(DB& db, const Context& ctx,
                                                    const std::string& device_id) {
  auto id = ParseUUID(device_id);
  if (!id) return std::vector<std::string>{};
  // UNION, not UNION ALL: a cycle, should one ever be stored, ends the walk.
  auto rows = db.pool().Query(ctx,
                              "WITH RECURSIVE chain(id, parent_id) AS ("
                              " SELECT g.id, g.parent_id FROM devices d"
                              " JOIN device_groups g ON g.id = d.group_id WHERE d.id = $1::uuid"
                              " UNION"
                              " SELECT g.id, g.parent_id FROM device_groups g"
                              " JOIN chain c ON g.id = c.parent_id)"
                              " SELECT id::text FROM chain",
                              Params(*id));
  if (!rows) return Fail(Error::Wrap("DeviceGroupChain", rows.error()));
  std::vector<std::string> out;
  for (int i = 0; i < rows->size(); ++i) {
    std::string g;
    if (Scan(Row(*rows, i), g)) out.push_back(std::move(g));
  }
  return out;
}

StatusOr<AlertDeliveryInfo> AlertDeliveryInfoGet(DB& db, const Context& ctx,
                                                 const std::string& alert_id) {
  constexpr std::string_view op = "AlertDeliveryInfoGet";
  auto id = ParseUUID(alert_id);
  if (!id) return Fail(Error::Wrap(op, ErrNotFound()));
  auto rows = db.pool().Query(ctx,
                              "SELECT d.name, d.address, s.name, a.status, a.triggered_at, a.message "
                              "FROM alerts a LEFT JOIN devices d ON d.id = a.device_id "
                              "LEFT JOIN sensors s ON s.id = a.sensor_id WHERE a.id = $1::uuid",
                              Params(*id));
  if (!rows) return Fail(Error::Wrap(op, rows.error()));
  if (rows->size() == 0) return Fail(Error::Wrap(op, ErrNotFound()));
  std::optional<std::string> device, address, sensor, status, message;
  std::optional<Time> triggered;
  if (auto st = Scan(Row(*rows, 0), device, address, sensor, status, triggered, message); !st) {
    return Fail(Error::Wrap(op, st.error()));
  }
  return AlertDeliveryInfo{device.value_or(""), address.value_or(""), sensor.value_or(""),
                           status.value_or(""), triggered.value_or(Time{}), message.value_or("")};
}

}  // namespace bc::db
