#include "db/sensors.h"

#include <nlohmann/json.hpp>

#include "base/uuid.h"
#include "db/sensor_config.h"
#include "db/tenant_lock.h"

namespace bc::db {
namespace {

// The decrypted configuration of a read; an empty one stays empty.
StatusOr<RawJson> HandOut(std::string_view op, const RawJson& stored) {
  if (stored.empty()) return stored;
  auto dec = DecryptSensorConfig(stored);
  if (!dec) return Fail(Error::Wrap(op, dec.error()));
  return dec;
}

// The stored ingest token hash of a sensor, empty when it has none (or the
// sensor is not the tenant's: the update then reports that itself).
StatusOr<std::string> StoredPushTokenHash(DB& db, const Context& ctx,
                                          const std::string& tenant_id,
                                          const std::string& sensor_id) {
  auto rows = db.pool().Query(
      ctx,
      "SELECT CASE WHEN jsonb_typeof(config::jsonb -> $3) = 'string' "
      "THEN config::jsonb ->> $3 END FROM sensors WHERE id = $1 AND tenant_id = $2",
      Params(sensor_id, tenant_id, kPushTokenHashKey));
  if (!rows) return Fail(rows.error());
  if (rows->size() == 0) return std::string();
  std::optional<std::string> hash;
  if (auto st = Scan(Row(*rows, 0), hash); !st) return Fail(st.error());
  return hash.value_or("");
}

}  // namespace

StatusOr<std::string> SensorCreate(DB& db, const Context& ctx, const std::string& tenant_id,
                                   const std::string& device_id, const std::string& name,
                                   const std::string& sensor_type, const RawJson& config,
                                   const std::string& interval) {
  auto enc = EncryptSensorConfig(config);
  if (!enc) return Fail(Error::Wrap("SensorCreate encrypt", enc.error()));
  std::string cfg = !enc->empty() ? enc->bytes : !config.empty() ? config.bytes : "{}";
  std::optional<std::string> iv;
  if (!interval.empty()) iv = interval;
  int code = 0;
  std::optional<std::string> id;
  auto st = ReadOne("SensorCreate",
                    db.CallOne(ctx, "sensor-c",
                               Params(tenant_id, device_id, name, sensor_type, cfg, iv)),
                    code, id);
  if (!st) return Fail(st.error());
  if (!id) return Fail(Error::New("SensorCreate: proc returned success with no id"));
  return *id;
}

StatusOr<models::Sensor> SensorGet(DB& db, const Context& ctx, const std::string& tenant_id,
                                   const std::string& sensor_id) {
  int code = 0;
  std::optional<std::string> id, name, sensor_type, status, device_id;
  std::optional<bool> paused;
  std::optional<Time> created_at;
  models::Sensor s;
  RawJson stored;
  auto st = ReadOne("SensorGet", db.CallOne(ctx, "sensor-rone", Params(tenant_id, sensor_id)),
                    code, id, name, sensor_type, stored, status, s.message, paused, device_id,
                    created_at);
  if (!st) return Fail(st.error());
  auto cfg = HandOut("SensorGet", stored);
  if (!cfg) return Fail(cfg.error());
  s.id = id.value_or("");
  s.tenant_id = tenant_id;
  s.device_id = device_id.value_or("");
  s.name = name.value_or("");
  s.sensor_type = sensor_type.value_or("");
  s.config = std::move(*cfg);
  s.status = status.value_or("");
  s.is_paused = paused.value_or(false);
  s.created_at = created_at.value_or(Time{});
  return s;
}

StatusOr<double> SensorIntervalSeconds(DB& db, const Context& ctx, const std::string& interval) {
  auto rows = db.pool().Query(ctx, "SELECT EXTRACT(EPOCH FROM $1::interval)::float8",
                              Params(interval));
  if (!rows) return Fail(Error::Wrap("SensorInterval", rows.error()));
  double seconds = 0;
  if (auto st = Scan(Row(*rows, 0), seconds); !st) return Fail(Error::Wrap("SensorInterval", st.error()));
  return seconds;
}

StatusOr<models::Sensor> SensorGetAny(DB& db, const Context& ctx, const std::string& sensor_id) {
  constexpr std::string_view op = "SensorGetAny";
  auto rows = db.pool().Query(
      ctx,
      "SELECT id::text, tenant_id::text, device_id::text, name, sensor_type, config::text, "
      "is_paused, created_at, updated_at FROM sensors WHERE id = $1",
      Params(sensor_id));
  if (!rows) return Fail(Error::Wrap(op, rows.error()));
  if (rows->size() == 0) return Fail(Error::Wrap(op, ErrNoRows()));
  models::Sensor s;
  RawJson stored;
  auto st = Scan(Row(*rows, 0), s.id, s.tenant_id, s.device_id, s.name, s.sensor_type, stored,
                 s.is_paused, s.created_at, s.updated_at);
  if (!st) return Fail(Error::Wrap(op, st.error()));
  auto cfg = HandOut(op, stored);
  if (!cfg) return Fail(cfg.error());
  s.config = std::move(*cfg);
  return s;
}

StatusOr<std::vector<std::string>> SensorTenantOK(DB& db, const Context& ctx,
                                                  const std::string& tenant_id,
                                                  const std::vector<std::string>& sensor_ids) {
  std::string list = "{";
  for (const std::string& id : sensor_ids) {
    auto canonical = ParseUUID(id);
    if (!canonical) {
      return Fail(Error::Wrap("SensorTenantOK", Errorf("sensor id {} is not a UUID", id)));
    }
    if (list.size() > 1) list += ',';
    list += *canonical;
  }
  list += '}';
  auto rows = db.pool().Query(
      ctx, "SELECT id::text FROM sensors WHERE id = ANY($1::uuid[]) AND tenant_id = $2::uuid",
      Params(list, tenant_id));
  if (!rows) return Fail(Error::Wrap("SensorTenantOK", rows.error()));
  std::vector<std::string> owned;
  owned.reserve(static_cast<size_t>(rows->size()));
  for (int i = 0; i < rows->size(); ++i) owned.emplace_back(rows->Value(i, 0));
  return owned;
}

StatusOr<SensorProbeConfig> SensorProbeConfigGet(DB& db, const Context& ctx,
                                                 const std::string& sensor_id) {
  constexpr std::string_view op = "SensorProbeConfig";
  auto rows = db.pool().Query(ctx,
                              "SELECT s.id::text, s.sensor_type, s.config::text, d.address "
                              "FROM sensors s JOIN devices d ON d.id = s.device_id "
                              "WHERE s.id = $1 LIMIT 1",
                              Params(sensor_id));
  if (!rows) return Fail(Error::Wrap(op, rows.error()));
  if (rows->size() == 0) return Fail(Error::Wrap(op, ErrNoRows()));
  SensorProbeConfig c;
  if (auto st = Scan(Row(*rows, 0), c.id, c.sensor_type, c.config, c.address); !st) {
    return Fail(Error::Wrap(op, st.error()));
  }
  return c;
}

Status SensorUpdate(DB& db, const Context& ctx, const std::string& tenant_id,
                    const std::string& sensor_id, const RawJson& config,
                    const std::optional<std::string>& interval,
                    const std::optional<bool>& paused) {
  RawJson cfg = config;
  if (!cfg.empty()) {
    // The ingest token hash belongs to the server: an edit keeps the stored
    // one, whatever the new configuration carries.
    auto hash = StoredPushTokenHash(db, ctx, tenant_id, sensor_id);
    if (!hash) return Fail(Error::Wrap("SensorUpdate", hash.error()));
    if (!hash->empty()) {
      auto doc = nlohmann::ordered_json::parse(cfg.bytes, nullptr, false);
      if (!doc.is_object()) {
        return Fail(Error::Wrap(
            "SensorUpdate",
            Wrapf(ErrInvalidInput(), "config of a push sensor is not a JSON object: {}",
                  ErrInvalidInput())));
      }
      doc[kPushTokenHashKey] = *hash;
      cfg.bytes = DumpJson(doc);
    }
    auto enc = EncryptSensorConfig(cfg);
    if (!enc) return Fail(Error::Wrap("SensorUpdate encrypt", enc.error()));
    if (!enc->empty()) cfg = std::move(*enc);
  }
  int code = 0;
  return ReadOne("SensorUpdate",
                 db.CallOne(ctx, "sensor-u",
                            Params(tenant_id, sensor_id, cfg, interval, paused)),  // empty: NULL
                 code);
}

Status SensorDelete(DB& db, const Context& ctx, const std::string& tenant_id,
                    const std::string& sensor_id) {
  int code = 0;
  return ReadOne("SensorDelete", db.CallOne(ctx, "sensor-d", Params(tenant_id, sensor_id)),
                 code);
}

StatusOr<std::vector<models::Sensor>> SensorList(DB& db, const Context& ctx,
                                                 const std::string& tenant_id,
                                                 const std::string& device_id) {
  return ReadList<models::Sensor>(
      "SensorList", db.Call(ctx, "sensor-rall", tenant_id, device_id), 1,
      [&](const Row& row, models::Sensor& s) -> Status {
        int code = 0;
        std::optional<std::string> name, sensor_type, status;
        std::optional<bool> paused;
        std::optional<Time> created_at;
        auto st = Scan(row, code, s.id, name, sensor_type, status, s.message, paused,
                       created_at);
        if (!st) return st;
        s.tenant_id = tenant_id;
        s.device_id = device_id;
        s.name = name.value_or("");
        s.sensor_type = sensor_type.value_or("");
        s.status = status.value_or("");
        s.is_paused = paused.value_or(false);
        s.created_at = created_at.value_or(Time{});
        return Ok();
      });
}

StatusOr<std::vector<TenantSensor>> SensorListTenant(DB& db, const Context& ctx,
                                                     const std::string& tenant_id) {
  return ReadList<TenantSensor>(
      "SensorListTenant", db.Call(ctx, "sensor-rall-tenant", tenant_id), 1,
      [](const Row& row, TenantSensor& s) -> Status {
        int code = 0;
        std::optional<std::string> name, sensor_type, status, device_id, device_name;
        auto st = Scan(row, code, s.id, name, sensor_type, status, device_id, device_name,
                       s.dependency_sensor_id, s.sensor_node_id);
        if (!st) return st;
        s.name = name.value_or("");
        s.sensor_type = sensor_type.value_or("");
        s.status = status.value_or("");
        s.device_id = device_id.value_or("");
        s.device_name = device_name.value_or("");
        return Ok();
      });
}

Status SensorSetDependency(DB& db, const Context& ctx, const std::string& tenant_id,
                           const std::string& sensor_id,
                           const std::optional<std::string>& depends_on) {
  constexpr std::string_view op = "SensorSetDependency";
  // Ids that are no UUIDs name no sensor: the answers of a missing sensor
  // and of a dependency outside the tenant, not a database error.
  auto sid = ParseUUID(sensor_id);
  if (!sid) return Fail(Error::Wrap(op, ErrNotFound()));
  if (!depends_on) {
    int code = 0;
    return ReadOne(op,
                   db.CallOne(ctx, "sensor-set-dependency", Params(tenant_id, *sid, std::nullopt)),
                   code);
  }
  auto dep = ParseUUID(*depends_on);
  if (!dep) return Fail(Error::Wrap(op, ErrInvalidInput()));
  // A loop of any length is refused, not only a sensor naming itself: the
  // alerts of sensors that depend on each other would suppress each other
  // for good. The walk runs up the chain from the new dependency; under the
  // tenant's lock two links set at once cannot close a loop between them.
  return WithTenantLock(db, ctx, op, kSensorDependencyLock, tenant_id, [&](Conn& conn) -> Status {
    auto walk = conn.Query(ctx, R"(
WITH RECURSIVE chain(id, path) AS (
    SELECT s.id, ARRAY[s.id] FROM sensors s WHERE s.id = $3::uuid AND s.tenant_id = $1::uuid
    UNION ALL
    SELECT n.id, c.path || n.id
    FROM chain c
    JOIN sensors cur ON cur.id = c.id
    JOIN sensors n ON n.id = cur.dependency_sensor_id
    WHERE n.tenant_id = $1::uuid AND NOT (n.id = ANY (c.path))
)
SELECT EXISTS (SELECT 1 FROM chain WHERE id = $2::uuid))",
                           Params(tenant_id, *sid, *dep));
    if (!walk) return Fail(Error::Wrap(op, walk.error()));
    bool loop = false;
    if (walk->size() > 0) {
      if (auto st = Scan(Row(*walk, 0), loop); !st) return Fail(Error::Wrap(op, st.error()));
    }
    if (loop) return Fail(Error::Wrap(op, ErrInvalidState()));
    int code = 0;
    return ReadOne(op, CallOneOn(conn, ctx, "sensor-set-dependency", Params(tenant_id, *sid, *dep)),
                   code);
  });
}

}  // namespace bc::db
