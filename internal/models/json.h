// JSON forms of the data model records (models/models.h) and of the store's
// own records (models/records.h): members in declared order, optional
// members left out or written as null as each record states, lists never
// null, raw JSON copied byte for byte, unfilled instants as
// "0001-01-01T00:00:00Z". A user's password hash, a webhook endpoint's
// secret error and a channel's configuration error are never written.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "models/models.h"
#include "models/records.h"

namespace bc::models {

void WriteJson(JsonWriter& w, const Tenant& r);
void WriteJson(JsonWriter& w, const User& r);
void WriteJson(JsonWriter& w, const DeviceGroup& r);
void WriteJson(JsonWriter& w, const Device& r);
void WriteJson(JsonWriter& w, const Sensor& r);
void WriteJson(JsonWriter& w, const Alert& r);
void WriteJson(JsonWriter& w, const Metric& r);
void WriteJson(JsonWriter& w, const PushSubscription& r);

void WriteJson(JsonWriter& w, const TenantSensor& r);
void WriteJson(JsonWriter& w, const WebhookEndpoint& r);
void WriteJson(JsonWriter& w, const AlertRule& r);
void WriteJson(JsonWriter& w, const MaintenanceWindow& r);
void WriteJson(JsonWriter& w, const EscalationPolicyRow& r);
void WriteJson(JsonWriter& w, const NotificationChannel& r);
void WriteJson(JsonWriter& w, const NotificationLogRow& r);
void WriteJson(JsonWriter& w, const AuditEntry& r);

// One record as a JSON document.
template <typename T>
std::string ToJson(const T& r) {
  JsonWriter w;
  WriteJson(w, r);
  return w.Take();
}

// A list of records as a JSON array; "[]" when empty, never null.
template <typename T>
std::string ToJsonList(const std::vector<T>& list) {
  return JsonArray(list, [](JsonWriter& w, const T& r) { WriteJson(w, r); });
}

}  // namespace bc::models
