// Metric ingest over HTTP (POST /api/metrics, POST
// /api/v2/sensors/:sensorId/push; the handlers are operations of Server in
// ingest.cc) and the rules they share with the RPC service.
//
// Store failures reach callers as the one generic text of every route
// (kInternalErrorText, control/api/store_errors.h); the detail goes to the
// log.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace bc::db {
class DB;
}  // namespace bc::db

namespace bc::control {

// Largest body of POST /api/metrics.
inline constexpr size_t kMetricIngestMaxBody = 4 << 20;
// Largest body of the push-sensor route.
inline constexpr size_t kPushIngestMaxBody = 1 << 20;

// A refusal of an ingest call: an HTTP status (403 or 500) and its text.
struct IngestRefusal {
  int status = 403;
  std::string message;
};

// Whether a machine admitted by the /api guard (or the RPC service's check)
// may store samples of the sensors, given in the order of first appearance.
// The control secret ("secret") may store anything. An API key bound to a
// sensor may store only that sensor's samples ("API key not authorized for
// sensor <id>"); any other key needs a tenant ("API key has no tenant
// scope") that owns every sensor ("probe key not authorized for sensor
// <id>"). A failed ownership look-up is logged and refused with 500.
std::optional<IngestRefusal> AuthorizeIngest(db::DB& db, const Context& ctx,
                                             std::string_view scope,
                                             std::string_view key_sensor_id,
                                             std::string_view tenant,
                                             const std::vector<std::string>& sensor_ids);

// The part of AuthorizeIngest that needs no database: its refusal, or
// whether the tenant's ownership of every sensor is still to be looked up
// (then every id is a UUID text, and so is the tenant when there is an id).
struct IngestPrecheck {
  std::optional<IngestRefusal> refusal;
  bool tenant_lookup = false;
};
IngestPrecheck PrecheckIngest(std::string_view scope, std::string_view key_sensor_id,
                              std::string_view tenant, const std::vector<std::string>& sensor_ids);

// The refusal of a sensor the tenant does not own.
IngestRefusal NotOwnedRefusal(const std::string& sensor_id);

// The record of a push sensor that the push route needs.
struct PushSensor {
  std::string id;
  std::string tenant_id;
  std::string type;
  std::string token_hash;  // hashKey of its ingest token
};

// Reads the sensor in any tenant and checks that it is a "pushsensor" with
// an ingest token hash ("sensor is not a pushsensor", "sensor has no ingest
// token configured"); a failed read is returned unchanged.
StatusOr<PushSensor> LoadPushSensor(db::DB& db, const Context& ctx, const std::string& sensor_id);

}  // namespace bc::control
