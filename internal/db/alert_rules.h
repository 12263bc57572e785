// Store operations on threshold rules (table alert_rules_v2, plain
// statements): the rule API's reads and writes, each scoped to a tenant, and
// the alert engine's read of every enabled rule.
//
// Errors carry the operation's name in front ("AlertRuleGet: db: record not
// found"); a statement the database refuses (a condition outside the five,
// a severity longer than 20 characters, an id that is not a UUID) gives the
// database's error behind the same prefix.
// Thread-safety: safe for concurrent use (one statement per call).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/db.h"
#include "db/records.h"

namespace bc::db {

// Stores an enabled rule and gives its id. With a sensor id, the sensor must
// be one of the tenant's: ErrInvalidInput otherwise (nothing stored).
StatusOr<std::string> AlertRuleCreate(DB& db, const Context& ctx, const std::string& tenant_id,
                                      const std::optional<std::string>& sensor_id,
                                      const std::string& condition, double threshold,
                                      const std::string& severity,
                                      const std::optional<std::string>& message);

// Every rule of the tenant, enabled or not, newest first.
StatusOr<std::vector<AlertRule>> AlertRuleList(DB& db, const Context& ctx,
                                               const std::string& tenant_id);

// ErrNotFound: the tenant has no rule with this id.
StatusOr<AlertRule> AlertRuleGet(DB& db, const Context& ctx, const std::string& tenant_id,
                                 const std::string& rule_id);

// The members of an update; absent ones keep their stored values.
struct AlertRuleChange {
  std::optional<std::string> condition;
  std::optional<double> threshold;
  std::optional<std::string> severity;
  std::optional<std::string> message;
  std::optional<bool> enabled;
};

// Changes the tenant's rule; a rule of another tenant, or none, is left
// alone without an error.
Status AlertRuleUpdate(DB& db, const Context& ctx, const std::string& tenant_id,
                       const std::string& rule_id, const AlertRuleChange& change);

// Deletes the tenant's rule; nothing matched is no error.
Status AlertRuleDelete(DB& db, const Context& ctx, const std::string& tenant_id,
                       const std::string& rule_id);

// Every enabled rule of every tenant that names a sensor, in the database's
// order (created_at and enabled are not filled). "AlertRulesEnabled: %w".
StatusOr<std::vector<AlertRule>> AlertRulesEnabled(DB& db, const Context& ctx);

}  // namespace bc::db
