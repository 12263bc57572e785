// The uptime figures of a device and the status history of a sensor. A
// malformed id is answered like an unknown one: 404.
#include "base/uuid.h"
#include "control/api/bind.h"
#include "control/server.h"
#include "db/db.h"
#include "reports/uptime.h"

namespace bc::control {

void Server::HandleDeviceUptime(http::Request& req, http::Response& res) {
  auto tenant = RequestTenant(req, res);
  if (!tenant) return;
  auto device = ParseUUID(req.Param("id"));
  if (!device) return res.Error(404, "device not found");
  auto got = reports::DeviceUptimeData(req.ctx, db_->pool(), *tenant, *device, Time::Now());
  if (!got) return AnswerStoreFailure(req, res, got.error());
  if (!got->has_value()) return res.Error(404, "device not found");
  res.JSONText(200, reports::DeviceUptimeJSON(**got));
}

void Server::HandleSensorHistory(http::Request& req, http::Response& res) {
  auto tenant = RequestTenant(req, res);
  if (!tenant) return;
  auto sensor = ParseUUID(req.Param("sensorId"));
  if (!sensor) return res.Error(404, "sensor not found");
  auto got = reports::SensorHistory(req.ctx, db_->pool(), *tenant, *sensor, req.Query("window"),
                                    Time::Now());
  if (!got) return AnswerStoreFailure(req, res, got.error());
  if (!got->has_value()) return res.Error(404, "sensor not found");
  res.JSONText(200, reports::SensorHistoryJSON(**got));
}

}  // namespace bc::control
