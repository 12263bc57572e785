// Store operations of escalation: the policy API's reads and writes
// (table escalation_policies, each scoped to a tenant), a group's policy and
// the tenant's default, and what the escalation scheduler reads and writes
// on open alerts (alerts.escalation_level, alerts.last_escalated_at).
//
// Errors carry the operation's name in front ("EscalationPolicyList: ...");
// a statement the database refuses gives its error behind the same prefix.
// Thread-safety: safe for concurrent use (one statement per call).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "db/db.h"
#include "db/records.h"

namespace bc::db {

// Stores a policy of the tenant (`steps` a JSON document); gives its id.
StatusOr<std::string> EscalationPolicyCreate(DB& db, const Context& ctx, const std::string& tenant_id,
                                             const std::string& name, const RawJson& steps, bool repeat_last);

// The tenant's policies, newest first.
StatusOr<std::vector<EscalationPolicyRow>> EscalationPolicyList(DB& db, const Context& ctx,
                                                                const std::string& tenant_id);

// The members of an update; absent ones keep their stored values. updated_at
// becomes the current time.
struct EscalationPolicyChange {
  std::optional<std::string> name;
  std::optional<RawJson> steps;
  std::optional<bool> repeat_last;
};

// Another tenant's policy, or none, is left alone without an error.
Status EscalationPolicyUpdate(DB& db, const Context& ctx, const std::string& tenant_id,
                              const std::string& policy_id, const EscalationPolicyChange& change);

// Deletes the tenant's policy; the groups and the tenant default that named
// it lose it (the schema's references). Nothing matched is no error.
Status EscalationPolicyDelete(DB& db, const Context& ctx, const std::string& tenant_id,
                              const std::string& policy_id);

// Whether the tenant has a policy with this id.
StatusOr<bool> EscalationPolicyOwned(DB& db, const Context& ctx, const std::string& tenant_id,
                                     const std::string& policy_id);

// The tenant's default policy; nullopt when none is set. ErrNotFound when
// the tenant does not exist.
StatusOr<std::optional<std::string>> TenantDefaultEscalationGet(DB& db, const Context& ctx,
                                                                const std::string& tenant_id);
// Sets (or, with nullopt, clears) the tenant's default policy.
Status TenantDefaultEscalationSet(DB& db, const Context& ctx, const std::string& tenant_id,
                                  const std::optional<std::string>& policy_id);
// Sets (or clears) the policy of the tenant's group; false when the tenant
// has no group with this id.
StatusOr<bool> GroupEscalationPolicySet(DB& db, const Context& ctx, const std::string& tenant_id,
                                        const std::string& group_id,
                                        const std::optional<std::string>& policy_id);

// Of the given channel ids (canonical UUID texts), those that name a
// notification channel of the tenant, enabled or not.
StatusOr<std::vector<std::string>> NotificationChannelsOfTenant(DB& db, const Context& ctx,
                                                                const std::string& tenant_id,
                                                                const std::vector<std::string>& ids);

// One open alert as the scheduler reads it, with the policy that governs it.
struct EscalationCandidate {
  std::string id;
  std::string tenant_id;
  std::string device_id;  // empty when none
  std::string severity;
  std::string message;  // empty when none
  int level = 0;
  Time triggered_at;
  std::optional<Time> last_escalated_at;
  std::string policy_id;
};

// Every alert that is neither resolved nor acknowledged nor a test and that
// has a policy: the one of the nearest group on its device's group chain
// that has one, else the tenant's default. Oldest trigger first.
StatusOr<std::vector<EscalationCandidate>> EscalationOpenAlerts(DB& db, const Context& ctx);

// A policy as the scheduler reads it.
struct StoredEscalationPolicy {
  std::string id;
  std::string tenant_id;
  RawJson steps;
  bool repeat_last = false;
};
StatusOr<std::vector<StoredEscalationPolicy>> EscalationPoliciesByID(DB& db, const Context& ctx,
                                                                     const std::vector<std::string>& ids);

// Records that the alert escalated to `level` at `at`, but only while it is
// still open, unacknowledged and in the state it was planned from
// (`from_level`, `from_last`); false when it no longer is (acknowledged,
// resolved, or escalated meanwhile by another server), and then nothing
// changes.
StatusOr<bool> EscalationClaim(DB& db, const Context& ctx, const std::string& alert_id, int from_level,
                               const std::optional<Time>& from_last, int level, const Time& at);

}  // namespace bc::db
