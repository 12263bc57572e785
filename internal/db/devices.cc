#include "db/devices.h"

namespace bc::db {

StatusOr<DeviceCreated> DeviceCreate(DB& db, const Context& ctx, const std::string& tenant_id,
                                     const std::string& name, const std::string& address,
                                     const std::optional<std::string>& device_type,
                                     const std::optional<std::string>& group_id,
                                     const RawJson& config) {
  constexpr std::string_view op = "DeviceCreate";
  const std::string cfg = config.empty() ? std::string("{}") : config.bytes;
  int code = 0;
  std::optional<std::string> id;
  auto st = db.CallOne(ctx, "device-c",
                       Params(tenant_id, name, address, device_type, group_id, cfg))
                .Scan(code, id);
  if (!st) return Fail(Error::Wrap(op, st.error()));
  if (code == 0) {
    if (!id) return Fail(Error::New("DeviceCreate: proc returned success with no id"));
    return DeviceCreated{*id, true};
  }
  if (code == 1002) {
    if (!id) return Fail(ErrDuplicate());
    return DeviceCreated{*id, false};
  }
  return Fail(Error::Wrap(op, *MapCode(code)));
}

StatusOr<models::Device> DeviceGet(DB& db, const Context& ctx, const std::string& tenant_id,
                                   const std::string& device_id) {
  int code = 0;
  std::optional<std::string> id, name, address, device_type, status;
  std::optional<Time> last_seen, created_at;
  RawJson config;
  auto st = ReadOne("DeviceGet", db.CallOne(ctx, "device-rone", Params(tenant_id, device_id)),
                    code, id, name, address, device_type, status, last_seen, config,
                    created_at);
  if (!st) return Fail(st.error());
  models::Device d;
  d.id = id.value_or("");
  d.tenant_id = tenant_id;
  d.name = name.value_or("");
  d.address = address.value_or("");
  d.device_type = std::move(device_type);
  d.status = status.value_or("");
  d.last_seen = last_seen;
  d.config = std::move(config);
  d.created_at = created_at.value_or(Time{});
  return d;
}

Status DeviceUpdate(DB& db, const Context& ctx, const std::string& tenant_id,
                    const std::string& device_id, const std::optional<std::string>& name,
                    const std::optional<std::string>& address,
                    const std::optional<std::string>& device_type,
                    const std::optional<std::string>& status, const RawJson& config) {
  int code = 0;
  return ReadOne("DeviceUpdate",
                 db.CallOne(ctx, "device-u",
                            Params(tenant_id, device_id, name, address, device_type, status,
                                   config)),  // an empty config binds NULL
                 code);
}

Status DeviceDelete(DB& db, const Context& ctx, const std::string& tenant_id,
                    const std::string& device_id) {
  int code = 0;
  return ReadOne("DeviceDelete", db.CallOne(ctx, "device-d", Params(tenant_id, device_id)),
                 code);
}

StatusOr<std::vector<models::Device>> DeviceList(DB& db, const Context& ctx,
                                                 const std::string& tenant_id) {
  return ReadList<models::Device>(
      "DeviceList", db.Call(ctx, "device-rall", tenant_id), 1,
      [&](const Row& row, models::Device& d) -> Status {
        int code = 0;
        std::optional<std::string> name, address, status;
        std::optional<Time> created_at;
        auto st = Scan(row, code, d.id, name, address, d.device_type, status, d.last_seen,
                       created_at, d.group_id);
        if (!st) return st;
        d.tenant_id = tenant_id;
        d.name = std::move(name).value_or("");
        d.address = std::move(address).value_or("");
        d.status = std::move(status).value_or("");
        d.created_at = created_at.value_or(Time{});
        return Ok();
      });
}

}  // namespace bc::db
