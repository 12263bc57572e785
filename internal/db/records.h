// The store's own records, under the names its operations give them: the
// records are plain values of models/records.h, where their JSON forms live
// too (models/json.h).
#pragma once

#include "models/records.h"

namespace bc::db {

using models::AlertRule;
using models::AuditEntry;
using models::EscalationPolicyRow;
using models::MaintenanceWindow;
using models::NodeCheckConfig;
using models::NotificationChannel;
using models::NotificationLogRow;
using models::TenantSensor;
using models::WebhookEndpoint;

}  // namespace bc::db
