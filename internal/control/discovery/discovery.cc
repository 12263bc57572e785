// The discovery routes: the subnet suggestion, scan jobs (one per tenant at
// a time, run in the background by the server's job runner), a job's state
// and found hosts, and the adoption of a finished job's hosts.
#include "control/api/bind.h"
#include "control/api/store_errors.h"
#include "control/api/tenant.h"
#include "control/server.h"
#include "db/discovery_jobs.h"
#include "discovery/jobs.h"
#include "discovery/runner.h"
#include "discovery/subnet.h"

namespace bc::control {

void Server::HandleDiscoverySuggestSubnet(http::Request&, http::Response& res) {
  auto s = discovery::SuggestSubnet(opts_.discovery.route_probe);
  if (!s) {
    res.JSON(200, {{"cidr", ""}, {"guess", true}});
    return;
  }
  res.JSONText(200, discovery::SuggestedSubnetJson(*s));
}

void Server::HandleDiscoveryScan(http::Request& req, http::Response& res) {
  nlohmann::json body;
  if (!http::BindJSON(req, res, body, {"network"})) return;
  std::string network;
  std::optional<std::string> community;
  std::optional<int64_t> timeout_ms, workers;
  if (!ReadText(body, "network", network, res) ||
      !ReadOptionalText(body, "community", community, res) ||
      !ReadOptionalInt(body, "timeout_ms", timeout_ms, res) ||
      !ReadOptionalInt(body, "workers", workers, res)) {
    return;
  }
  if (auto range = discovery::ValidateNetwork(network, opts_.discovery.local); !range) {
    res.Error(400, range.error().Message());
    return;
  }
  auto [tenant, ok] = MustTenantFromContext(req, res);
  if (!ok) return;

  // Values of 0 or less take the defaults; larger ones are clamped (the
  // scanner applies both).
  auto clamp_int = [](std::optional<int64_t> v, int64_t max) {
    return static_cast<int>(std::clamp<int64_t>(v.value_or(0), -1, max));
  };
  discovery::ScanConfig cfg;
  cfg.network = network;
  cfg.timeout = std::chrono::milliseconds(
      clamp_int(timeout_ms, discovery::kMaxTimeout.count()));
  cfg.workers = clamp_int(workers, discovery::kMaxWorkers);
  cfg.community = community.value_or("");
  cfg.local = opts_.discovery.local;
  if (!discovery_jobs_) {  // a server made without a store
    res.Error(503, "discovery is not available");
    return;
  }
  auto id = discovery_jobs_->Start(req.ctx, tenant, std::move(cfg));
  if (!id) {
    if (id.error().Is(discovery::ErrScanRunning())) {
      res.Error(409, id.error().Message());
    } else if (id.error().Is(ErrCanceled())) {
      res.Error(503, "the control server is shutting down");
    } else {
      AnswerStoreFailure(req, res, id.error());
    }
    return;
  }
  res.JSON(202, {{"job_id", *id}, {"status", db::kJobRunning}});
}

void Server::HandleDiscoveryJobStatus(http::Request& req, http::Response& res) {
  auto [tenant, ok] = MustTenantFromContext(req, res);
  if (!ok) return;
  const std::string id(req.Param("id"));
  auto job = db::DiscoveryJobGet(*db_, req.ctx, tenant, id);
  if (!job) {
    res.Error(404, discovery::ErrJobNotFound().Message());
    return;
  }
  res.JSONText(200, discovery::JobJson(id, *job));
}

void Server::HandleDiscoveryAdopt(http::Request& req, http::Response& res) {
  nlohmann::json body;
  if (!http::BindJSON(req, res, body, {"job_id"})) return;
  discovery::AdoptRequest adopt;
  std::optional<std::string> group_id;
  std::optional<bool> create_sensors;
  std::optional<std::vector<std::string>> device_ips;
  if (!ReadText(body, "job_id", adopt.job_id, res) ||
      !ReadOptionalTextList(body, "device_ips", device_ips, res) ||
      !ReadOptionalText(body, "group_id", group_id, res) ||
      !ReadOptionalBool(body, "create_sensors", create_sensors, res)) {
    return;
  }
  adopt.device_ips = std::move(device_ips).value_or(std::vector<std::string>{});
  adopt.group_id = group_id.value_or("");
  adopt.create_sensors = create_sensors.value_or(true);
  auto [tenant, ok] = MustTenantFromContext(req, res);
  if (!ok) return;

  auto answer = discovery::AdoptFromJob(*db_, req.ctx, tenant, adopt);
  if (!answer) {
    const Error& e = answer.error();
    int status = 500;
    if (e.Is(discovery::ErrForeignGroup())) status = 400;
    else if (e.Is(discovery::ErrJobNotFound())) status = 404;
    else if (e.Is(discovery::ErrJobNotComplete())) status = 409;
    res.Error(status, e.Message());
    return;
  }
  res.JSONText(200, discovery::AdoptAnswerJson(*answer));
}

}  // namespace bc::control
