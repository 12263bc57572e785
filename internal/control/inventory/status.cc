// Status summaries of one device, one sensor and the whole tenant: the
// sensors' stored status texts folded into "ok", "warning", "error" and
// "unknown".
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/timefmt.h"
#include "control/api/store_errors.h"
#include "control/api/tenant.h"
#include "control/server.h"
#include "db/status_summary.h"

namespace bc::control {

namespace {

using nlohmann::json;

// The summary status of a stored sensor status text (exact comparisons).
std::string_view NormalizeSensorStatus(std::string_view status) {
  if (status == "ok") return "ok";
  if (status == "warn" || status == "warning") return "warning";
  if (status == "crit" || status == "error" || status == "critical") return "error";
  return "unknown";
}

// Rank of a summary status; the worse the higher.
int StatusRank(std::string_view summary) {
  if (summary == "error") return 3;
  if (summary == "warning") return 2;
  if (summary == "unknown") return 1;
  return 0;
}

struct Counts {
  int64_t ok = 0, warning = 0, error = 0, unknown = 0, total = 0;

  void Add(std::string_view summary, int64_t n) {
    if (summary == "ok") ok += n;
    else if (summary == "warning") warning += n;
    else if (summary == "error") error += n;
    else unknown += n;
    total += n;
  }
  json ToJson() const {
    return json{{"ok", ok}, {"warning", warning}, {"error", error}, {"unknown", unknown}};
  }
};

json TimeOrNull(const std::optional<Time>& t) {
  return t ? json(FormatRFC3339(*t)) : json(nullptr);
}

}  // namespace

void Server::HandleDeviceStatus(http::Request& req, http::Response& res) {
  auto [tenant, ok] = MustTenantFromContext(req, res);
  if (!ok) return;
  const std::string device_id = req.Param("id");
  // The device itself is not looked up: a device without sensors, another
  // tenant's device and an id that names nothing all answer "ok" with zero
  // counts.
  auto sensors = db::DeviceSensorStatusList(*db_, req.ctx, tenant, device_id);
  if (!sensors) return AnswerStoreFailure(req, res, sensors.error());
  Counts counts;
  std::string_view overall = "ok";
  for (const auto& s : *sensors) {
    std::string_view summary = NormalizeSensorStatus(s.status);
    counts.Add(summary, 1);
    if (StatusRank(summary) > StatusRank(overall)) overall = summary;
  }
  res.JSON(200, json{{"device_id", device_id},
                     {"overall_status", overall},
                     {"total_sensors", counts.total},
                     {"counts", counts.ToJson()}});
}

void Server::HandleSensorStatus(http::Request& req, http::Response& res) {
  auto [tenant, ok] = MustTenantFromContext(req, res);
  if (!ok) return;
  const std::string sensor_id = req.Param("sensorId");
  auto sensor = db::SensorStatusDetailGet(*db_, req.ctx, tenant, sensor_id);
  if (!sensor) {
    // Whatever went wrong, the client learns only that there is no such
    // sensor for it; a failure other than a missing row is logged.
    if (!sensor.error().Is(db::ErrNotFound())) {
      LogHandlerError(req, sensor.error());
    }
    res.Error(404, "sensor not found");
    return;
  }
  json latest_value = nullptr, latest_time = nullptr;
  // The newest sample is best effort: without one, or when it cannot be
  // read, both stay null.
  if (auto sample = db::SensorLatestSampleGet(*db_, req.ctx, sensor_id); sample && *sample) {
    if (std::isfinite((*sample)->value)) latest_value = (*sample)->value;
    latest_time = FormatRFC3339((*sample)->time);
  }
  res.JSON(200, json{{"sensor_id", sensor_id},
                     {"name", sensor->name},
                     {"status", sensor->status},
                     {"last_check", TimeOrNull(sensor->status_since)},
                     {"latest_value", latest_value},
                     {"latest_time", latest_time}});
}

void Server::HandleTenantStatus(http::Request& req, http::Response& res) {
  // The header serves the /api twin; on /api/v2 the token guard has
  // removed it, so the token's tenant counts there.
  auto [tenant, ok] = MustTenantFromHeader(req, res);
  if (!ok) return;
  // Best effort: an unreadable count is 0.
  auto devices = db::DeviceCountForTenant(*db_, req.ctx, tenant);
  auto groups = db::SensorStatusCountsForTenant(*db_, req.ctx, tenant);
  if (!groups) return AnswerStoreFailure(req, res, groups.error());
  Counts counts;
  for (const auto& g : *groups) {
    if (!g.status) continue;  // sensors without a status are not counted
    counts.Add(NormalizeSensorStatus(*g.status), g.count);
  }
  std::string_view overall = "ok";
  if (counts.error >= 1) {
    overall = "error";
  } else if (counts.warning >= 1) {
    overall = "warning";
  } else if (counts.unknown >= 1 && counts.total >= 1 && counts.ok == 0) {
    overall = "unknown";
  }
  res.JSON(200, json{{"tenant_id", tenant},
                     {"overall_status", overall},
                     {"total_devices", devices ? *devices : 0},
                     {"total_sensors", counts.total},
                     {"sensor_counts", counts.ToJson()}});
}

}  // namespace bc::control
