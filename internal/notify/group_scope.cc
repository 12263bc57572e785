#include "notify/group_scope.h"

#include <set>

#include "base/uuid.h"
#include "db/notification_channels.h"

namespace bc::notify {

Status ValidateGroupScope(db::DB& db, const Context& ctx, const std::string& tenant_id,
                          const std::vector<std::string>& group_ids) {
  if (group_ids.empty()) return Ok();
  std::vector<std::string> canonical;
  for (const auto& id : group_ids) {
    auto c = ParseUUID(id);
    if (!c) return Fail(Errorf("invalid group id: {}", id));
    canonical.push_back(std::move(*c));
  }
  auto found = db::GroupIDsOfTenant(db, ctx, tenant_id, canonical);
  if (!found) return Fail(Wrapf(found.error(), "validate group scope: {}", found.error().Message()));
  std::set<std::string> mine(found->begin(), found->end());
  for (size_t i = 0; i < group_ids.size(); ++i) {
    if (!mine.count(canonical[i])) return Fail(Errorf("group_id {} does not belong to this tenant", group_ids[i]));
  }
  return Ok();
}

}  // namespace bc::notify
