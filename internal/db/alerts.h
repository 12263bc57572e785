// Store operations on alerts: opening, acknowledging, resolving and listing
// (stored procedures "alert-c", "alert-ack", "alert-resolve", "alert-rall"),
// and the few plain statements of the alert engine and the alert list (the
// open alerts of every tenant, the suppression mark, the escalation state).
//
// An open alert is one whose resolved_at is empty, acknowledged or not. The
// schema holds at most one open alert per sensor (a partial unique index):
// AlertCreate for a sensor that already has one stores nothing and gives
// that alert's id with created = false, so control servers that share the
// database never open a second alert for one sensor.
//
// Errors carry the operation's name in front ("AlertResolve: db: invalid
// state") and keep the store's sentinels testable through the wrapping.
// Thread-safety: safe for concurrent use (one statement per call).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "db/db.h"
#include "models/models.h"

namespace bc::db {

struct AlertCreated {
  std::string id;
  bool created = false;  // false: the sensor's open alert, which already existed
};

// Opens an "active" alert triggered now. An empty rule id stores no rule.
// ErrNotAuthorized: no such tenant, or a sensor, device or rule of another
// tenant. A sensor, device or rule id that names no row fails the call (the
// database's error, wrapped).
StatusOr<AlertCreated> AlertCreate(DB& db, const Context& ctx, const std::string& tenant_id,
                                   const std::string& rule_id, const std::string& sensor_id,
                                   const std::string& device_id, const std::string& severity,
                                   const std::optional<std::string>& message,
                                   const std::optional<double>& value,
                                   const std::optional<double>& threshold);

// Marks an open alert "acknowledged" by the user, now, with the message; an
// acknowledged alert is acknowledged again. ErrNotFound: no such alert;
// ErrInvalidState: it is resolved; ErrNotAuthorized: the alert or the user
// belongs to another tenant.
Status AlertAcknowledge(DB& db, const Context& ctx, const std::string& tenant_id,
                        const std::string& alert_id, const std::string& user_id,
                        const std::optional<std::string>& message);

// Marks an open alert "resolved" now. ErrNotFound, ErrInvalidState (already
// resolved), ErrNotAuthorized (another tenant's).
Status AlertResolve(DB& db, const Context& ctx, const std::string& tenant_id,
                    const std::string& alert_id);

// The tenant's open alerts that are not test alerts, newest first, with ID,
// TenantID, Status, Severity, Message, SensorID, DeviceID and TriggeredAt.
// ErrNotAuthorized: no such tenant.
StatusOr<std::vector<models::Alert>> AlertList(DB& db, const Context& ctx,
                                               const std::string& tenant_id);

// Sensor id -> alert id of every open alert that has a sensor, any tenant.
// A second open alert of one sensor (only possible in data older than the
// one-open-alert index) is ignored. "AlertOpenBySensor: %w".
StatusOr<std::map<std::string, std::string>> AlertOpenBySensor(DB& db, const Context& ctx);

// Records that the alert was suppressed by the parent alert.
// "AlertSetSuppressedBy: %w".
Status AlertSetSuppressedBy(DB& db, const Context& ctx, const std::string& alert_id,
                            const std::string& parent_alert_id);

struct AlertEscalation {
  int level = 0;
  std::optional<Time> last_escalated_at;
};

// The escalation state of the tenant's alerts among `alert_ids`, by alert id.
// "AlertEscalationStates: %w".
StatusOr<std::map<std::string, AlertEscalation>> AlertEscalationStates(
    DB& db, const Context& ctx, const std::string& tenant_id,
    const std::vector<std::string>& alert_ids);

}  // namespace bc::db
