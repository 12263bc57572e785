#include "db/groups.h"

#include "base/uuid.h"
#include "db/tenant_lock.h"

namespace bc::db {

namespace {

// SQLSTATE foreign_key_violation: a row names a group that a concurrent
// deletion has just removed.
constexpr std::string_view kForeignKeyViolation = "23503";

// Reads one row of a group read: result code, id, parent_id, name,
// description, location, latitude, longitude, config, created_at,
// escalation_policy_id. A read failure comes back unwrapped (the caller
// wraps it), a non-zero code as its sentinel; a null id gives no group.
StatusOr<std::optional<models::DeviceGroup>> ScanGroup(const Row& row,
                                                       const std::string& tenant_id) {
  int code = 0;
  std::optional<std::string> id, name;
  std::optional<Time> created_at;
  models::DeviceGroup g;
  auto st = Scan(row, code, id, g.parent_id, name, g.description, g.location, g.latitude,
                 g.longitude, g.config, created_at, g.escalation_policy_id);
  if (!st) return Fail(st.error());
  if (auto e = MapCode(code)) return Fail(*e);
  if (!id) return std::optional<models::DeviceGroup>();
  g.id = std::move(*id);
  g.tenant_id = tenant_id;
  g.name = name.value_or("");
  g.created_at = created_at.value_or(Time{});
  return std::optional<models::DeviceGroup>(std::move(g));
}

// ScanGroup for a row of the group list read in binary form: the same
// values and the same errors as the text form gives.
StatusOr<std::optional<models::DeviceGroup>> ScanGroupBinary(const Row& row,
                                                             const std::string& tenant_id) {
  constexpr int kColumns = 11;
  if (row.columns() < kColumns) {
    return Fail(Errorf("scan: {} destinations for {} columns", kColumns, row.columns()));
  }
  int code = 0;
  if (auto st = ScanBinaryInt(row, 0, code); !st) return Fail(st.error());
  if (auto e = MapCode(code)) return Fail(*e);
  if (row.IsNull(1)) return std::optional<models::DeviceGroup>();
  models::DeviceGroup g;
  g.tenant_id = tenant_id;
  auto opt_double = [&](int col, std::optional<double>& out) -> Status {
    if (row.IsNull(col)) return Ok();
    out.emplace();
    return ScanBinaryDouble(row, col, *out);
  };
  Status st = ScanBinaryUUID(row, 1, g.id);
  if (st) st = ScanBinaryOptionalUUID(row, 2, g.parent_id);
  if (st) st = ScanBinaryText(row, 3, g.name);
  if (st) st = ScanBinaryText(row, 4, g.description);
  if (st) st = ScanBinaryText(row, 5, g.location);
  if (st) st = opt_double(6, g.latitude);
  if (st) st = opt_double(7, g.longitude);
  if (st) st = ScanBinaryJson(row, 8, g.config);
  if (st && !row.IsNull(9)) st = ScanBinaryTime(row, 9, g.created_at);
  if (st) st = ScanBinaryOptionalUUID(row, 10, g.escalation_policy_id);
  if (!st) return Fail(st.error());
  return std::optional<models::DeviceGroup>(std::move(g));
}

// The canonical text of an optional id; `bad` when it is present but no
// UUID (it can then name no row).
StatusOr<std::optional<std::string>> CanonicalID(const std::optional<std::string>& id,
                                                 std::string_view op, const Error& bad) {
  if (!id) return std::optional<std::string>();
  auto canon = ParseUUID(*id);
  if (!canon) return Fail(Error::Wrap(op, bad));
  return std::optional<std::string>(std::move(*canon));
}

// The canonical text of the id of the group operated on; ErrNotFound when
// it is no UUID.
StatusOr<std::string> GroupID(const std::string& id, std::string_view op) {
  auto canon = ParseUUID(id);
  if (!canon) return Fail(Error::Wrap(op, ErrNotFound()));
  return std::move(*canon);
}

// A group named by a write that a concurrent deletion removed before the
// write committed: the same answer as a group that was never there.
Error GroupGone(std::string_view op, const Error& err) {
  if (err.Code() == kForeignKeyViolation) return Error::Wrap(op, ErrInvalidInput());
  return Error::Wrap(op, err);
}

}  // namespace

StatusOr<std::string> GroupCreate(DB& db, const Context& ctx, const std::string& tenant_id,
                                  const std::string& name,
                                  const std::optional<std::string>& description,
                                  const std::optional<std::string>& parent_id,
                                  const RawJson& config,
                                  const std::optional<std::string>& location,
                                  std::optional<double> latitude,
                                  std::optional<double> longitude) {
  constexpr std::string_view op = "GroupCreate";
  auto parent = CanonicalID(parent_id, op, ErrInvalidInput());
  if (!parent) return Fail(parent.error());
  const std::string cfg = config.empty() ? std::string("{}") : config.bytes;
  int code = 0;
  std::optional<std::string> id;
  auto st = db.CallOne(ctx, "group-c",
                       Params(tenant_id, name, description, *parent, cfg, location, latitude,
                              longitude))
                .Scan(code, id);
  if (!st) return Fail(GroupGone(op, st.error()));
  if (auto e = MapCode(code)) return Fail(Error::Wrap(op, *e));
  if (!id) return Fail(Error::New("GroupCreate: proc returned success with no id"));
  return std::move(*id);
}

StatusOr<models::DeviceGroup> GroupGet(DB& db, const Context& ctx, const std::string& tenant_id,
                                       const std::string& group_id) {
  constexpr std::string_view op = "GroupGet";
  auto gid = GroupID(group_id, op);
  if (!gid) return Fail(gid.error());
  auto rows = db.Call(ctx, "group-rone", tenant_id, *gid);
  if (!rows) return Fail(Error::Wrap(op, rows.error()));
  if (rows->size() == 0) return Fail(Error::Wrap(op, ErrNoRows()));
  auto g = ScanGroup(Row(*rows, 0), tenant_id);
  if (!g) return Fail(Error::Wrap(op, g.error()));
  if (!*g) return Fail(ErrNotFound());
  return std::move(**g);
}

StatusOr<std::vector<models::DeviceGroup>> GroupList(DB& db, const Context& ctx,
                                                     const std::string& tenant_id) {
  return GroupListFromRows(db.CallRowsBinary(ctx, "group-rall", Params(tenant_id)), tenant_id);
}

StatusOr<std::vector<models::DeviceGroup>> GroupListFromRows(const StatusOr<Rows>& rows,
                                                             const std::string& tenant_id) {
  constexpr std::string_view op = "GroupList";
  if (!rows) return Fail(Error::Wrap(op, rows.error()));
  std::vector<models::DeviceGroup> out;
  out.reserve(rows->size());
  for (int i = 0; i < rows->size(); ++i) {
    auto g = ScanGroupBinary(Row(*rows, i), tenant_id);
    if (!g) return Fail(Error::Wrap(op, g.error()));
    if (*g) out.push_back(std::move(**g));
  }
  return out;
}

Status GroupTreeReads(DB& db, const Context& ctx, const std::string& tenant_id,
                      std::vector<models::DeviceGroup>& groups,
                      const std::function<Status(const DeviceGroupCount&)>& fn) {
  auto rows = db.CallRowsBinaryInTurn(
      ctx, {{"group-rall", Params(tenant_id)}, {"device-group-counts", Params(tenant_id)}});
  auto list = GroupListFromRows(rows[0], tenant_id);
  if (!list) return Fail(list.error());
  groups = std::move(*list);
  // rows[1] is there: only a failed first call leaves the second out.
  return DeviceGroupCountsFromRows(db, ctx, tenant_id, rows[1], fn);
}

Status GroupUpdate(DB& db, const Context& ctx, const std::string& tenant_id,
                   const std::string& group_id, const std::optional<std::string>& name,
                   const std::optional<std::string>& description, const RawJson& config,
                   const std::optional<std::string>& location, std::optional<double> latitude,
                   std::optional<double> longitude, bool clear_location) {
  constexpr std::string_view op = "GroupUpdate";
  auto gid = GroupID(group_id, op);
  if (!gid) return Fail(gid.error());
  int code = 0;
  return ReadOne(op,
                 db.CallOne(ctx, "group-u",
                            Params(tenant_id, *gid, name, description,
                                   config,  // an empty config binds NULL: keep the stored one
                                   location, latitude, longitude, clear_location)),
                 code);
}

Status GroupMove(DB& db, const Context& ctx, const std::string& tenant_id,
                 const std::string& group_id, const std::optional<std::string>& new_parent_id) {
  constexpr std::string_view op = "GroupMove";
  auto gid = GroupID(group_id, op);
  if (!gid) return Fail(gid.error());
  auto parent = CanonicalID(new_parent_id, op, ErrInvalidInput());
  if (!parent) return Fail(parent.error());
  int code = 0;
  return ReadOne(op, db.CallOne(ctx, "group-move", Params(tenant_id, *gid, *parent)), code);
}

Status GroupDelete(DB& db, const Context& ctx, const std::string& tenant_id,
                   const std::string& group_id) {
  constexpr std::string_view op = "GroupDelete";
  auto gid = GroupID(group_id, op);
  if (!gid) return Fail(gid.error());
  // Without the lock, deleting a group and its parent at once lets one
  // deletion hand children to a group that the other is removing, which
  // ends in a foreign-key failure or a deadlock.
  return WithTenantLock(db, ctx, op, kGroupTreeLock, tenant_id, [&](Conn& conn) -> Status {
    int code = 0;
    return ReadOne(op, CallOneOn(conn, ctx, "group-d", Params(tenant_id, *gid)), code);
  });
}

StatusOr<int64_t> GroupAssignDevices(DB& db, const Context& ctx, const std::string& tenant_id,
                                     const std::optional<std::string>& group_id,
                                     const std::vector<std::string>& device_ids) {
  constexpr std::string_view op = "GroupAssignDevices";
  auto gid = CanonicalID(group_id, op, ErrInvalidInput());
  if (!gid) return Fail(gid.error());
  int code = 0;
  int64_t affected = 0;
  auto st = db.CallOne(ctx, "group-assign-devices", Params(tenant_id, *gid, device_ids))
                .Scan(code, affected);
  if (!st) return Fail(GroupGone(op, st.error()));
  if (auto e = MapCode(code)) return Fail(Error::Wrap(op, *e));
  return affected;
}

}  // namespace bc::db
