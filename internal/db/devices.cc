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

namespace {

constexpr std::string_view kDeviceListOp = "DeviceList";

// One row of "device-rall", read in binary form, into `d`: columns code, id,
// name, address, device_type, status, last_seen, created_at, group_id. Every
// member the list fills is assigned, so a record reused from the row before
// holds nothing of it afterwards; the texts are assigned in place and keep
// their storage. The values are those the text form gives.
Status ReadDeviceRow(const Row& row, models::Device& d) {
  constexpr int kColumns = 9;
  if (row.columns() < kColumns) {
    return Fail(Errorf("scan: {} destinations for {} columns", kColumns, row.columns()));
  }
  if (auto st = ScanBinaryUUID(row, 1, d.id); !st) return st;
  if (auto st = ScanBinaryText(row, 2, d.name); !st) return st;
  if (auto st = ScanBinaryText(row, 3, d.address); !st) return st;
  if (auto st = ScanBinaryText(row, 4, d.device_type); !st) return st;
  if (auto st = ScanBinaryText(row, 5, d.status); !st) return st;
  if (row.IsNull(6)) {
    d.last_seen.reset();
  } else {
    if (!d.last_seen) d.last_seen.emplace();
    if (auto st = ScanBinaryTime(row, 6, *d.last_seen); !st) return st;
  }
  if (row.IsNull(7)) {
    d.created_at = Time{};
  } else if (auto st = ScanBinaryTime(row, 7, d.created_at); !st) {
    return st;
  }
  return ScanBinaryOptionalUUID(row, 8, d.group_id);
}

}  // namespace

Status DeviceListEach(DB& db, const Context& ctx, const std::string& tenant_id,
                      const std::function<Status(const models::Device&)>& fn) {
  // The call's failure, then per row its code and its reading, as ReadList
  // does it; rows whose id is null are passed over.
  auto rows = db.CallRowsBinary(ctx, "device-rall", Params(tenant_id));
  if (!rows) return Fail(Error::Wrap(kDeviceListOp, rows.error()));
  models::Device d;
  d.tenant_id = tenant_id;
  for (int i = 0; i < rows->size(); ++i) {
    Row row(*rows, i);
    int code = 0;
    if (auto st = ScanBinaryInt(row, 0, code); !st) {
      return Fail(Error::Wrap(std::string(kDeviceListOp) + " scan", st.error()));
    }
    if (auto e = MapCode(code)) return Fail(Error::Wrap(kDeviceListOp, *e));
    if (row.IsNull(1)) continue;
    if (auto st = ReadDeviceRow(row, d); !st) {
      return Fail(Error::Wrap(std::string(kDeviceListOp) + " scan", st.error()));
    }
    if (auto st = fn(d); !st) return st;
  }
  return Ok();
}

StatusOr<std::vector<models::Device>> DeviceList(DB& db, const Context& ctx,
                                                 const std::string& tenant_id) {
  std::vector<models::Device> out;
  auto st = DeviceListEach(db, ctx, tenant_id, [&](const models::Device& d) {
    out.push_back(d);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

Status DeviceGroupCountsEach(DB& db, const Context& ctx, const std::string& tenant_id,
                             const std::function<Status(const DeviceGroupCount&)>& fn) {
  return DeviceGroupCountsFromRows(
      db, ctx, tenant_id, db.CallRowsBinary(ctx, "device-group-counts", Params(tenant_id)), fn);
}

Status DeviceGroupCountsFromRows(DB& db, const Context& ctx, const std::string& tenant_id,
                                 const StatusOr<Rows>& rows,
                                 const std::function<Status(const DeviceGroupCount&)>& fn) {
  constexpr std::string_view op = "DeviceGroupCounts";
  if (!rows) return Fail(Error::Wrap(op, rows.error()));
  // Columns: code, group_id, device_count, worst_status, unreadable. The
  // codes and flags are all checked before the first count is handed on.
  for (int i = 0; i < rows->size(); ++i) {
    Row row(*rows, i);
    int code = 0;
    if (auto st = ScanBinaryInt(row, 0, code); !st) {
      return Fail(Error::Wrap(std::string(op) + " scan", st.error()));
    }
    if (auto e = MapCode(code)) return Fail(Error::Wrap(op, *e));
    bool unreadable = false;
    if (auto st = ScanBinaryBool(row, 4, unreadable); !st) {
      return Fail(Error::Wrap(std::string(op) + " scan", st.error()));
    }
    if (unreadable) {
      DeviceGroupCount one;
      one.count = 1;
      return DeviceListEach(db, ctx, tenant_id, [&](const models::Device& d) {
        one.group_id = d.group_id;
        one.worst_status = d.status;
        return fn(one);
      });
    }
  }
  DeviceGroupCount c;
  for (int i = 0; i < rows->size(); ++i) {
    Row row(*rows, i);
    Status st = ScanBinaryOptionalUUID(row, 1, c.group_id);
    if (st) st = ScanBinaryInt64(row, 2, c.count);
    if (st) st = ScanBinaryText(row, 3, c.worst_status);
    if (!st) return Fail(Error::Wrap(std::string(op) + " scan", st.error()));
    if (auto st2 = fn(c); !st2) return st2;
  }
  return Ok();
}

}  // namespace bc::db
