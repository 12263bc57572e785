#include "discovery/jobs.h"

#include <algorithm>

#include "base/json.h"
#include "db/groups.h"
#include "discovery/device.h"

namespace bc::discovery {

const Error& ErrJobNotFound() {
  static const Error& e = *new Error(Error::New("job not found"));
  return e;
}
const Error& ErrJobNotComplete() {
  static const Error& e = *new Error(Error::New("job is not complete"));
  return e;
}
const Error& ErrResultsUnreadable() {
  static const Error& e = *new Error(Error::New("failed to decode job results"));
  return e;
}
const Error& ErrForeignGroup() {
  static const Error& e = *new Error(Error::New("group_id does not belong to this tenant"));
  return e;
}

std::string JobJson(const std::string& job_id, const db::DiscoveryJob& job) {
  std::optional<std::optional<std::vector<DiscoveredDevice>>> hosts;
  if (!job.results.empty()) {
    if (auto r = ReadResults(job.results.bytes, Communities::kDrop)) hosts = std::move(*r);
  }
  JsonWriter w;
  w.BeginObject();
  if (job.cidr) w.Str("cidr", *job.cidr);
  if (hosts) w.Key("count").Int(*hosts ? static_cast<int64_t>((*hosts)->size()) : 0);
  w.Key("created_at").Time(job.created_at);
  if (hosts) {
    w.Key("devices");
    if (*hosts) {
      w.BeginArray();
      for (const auto& d : **hosts) WriteDevice(w, d);
      w.EndArray();
    } else {
      w.Null();
    }
  }
  if (job.error_msg) w.Str("error", *job.error_msg);
  w.Str("job_id", job_id);
  w.Str("status", job.status);
  w.Key("updated_at").Time(job.updated_at);
  w.EndObject();
  return w.Take();
}

std::string AdoptAnswerJson(const AdoptAnswer& a) {
  JsonWriter w;
  w.BeginObject();
  w.Key("created").Int(a.created);
  w.Key("devices");
  if (a.devices.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& d : a.devices) {
      w.BeginObject();
      w.Str("ip", d.ip).Str("device_id", d.device_id);
      if (d.sensor_ids.empty()) {
        w.Key("sensor_ids").Null();
      } else {
        w.StringList("sensor_ids", d.sensor_ids);
      }
      w.Key("skipped").Bool(d.skipped);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("skipped").Int(a.skipped);
  w.EndObject();
  return w.Take();
}

StatusOr<AdoptAnswer> AdoptFromJob(db::DB& db, const Context& ctx, const std::string& tenant_id,
                                   const AdoptRequest& req) {
  if (!req.group_id.empty()) {
    if (!db::GroupGet(db, ctx, tenant_id, req.group_id)) return Fail(ErrForeignGroup());
  }
  auto job = db::DiscoveryJobGet(db, ctx, tenant_id, req.job_id);
  if (!job) return Fail(ErrJobNotFound());
  if (job->status != db::kJobComplete) return Fail(ErrJobNotComplete());
  std::vector<DiscoveredDevice> hosts;
  if (!job->results.empty()) {
    auto r = ReadResults(job->results.bytes, Communities::kOpen);
    if (!r) return Fail(ErrResultsUnreadable());
    if (*r) hosts = std::move(**r);
  }

  AutoCreator creator(db);
  const AdoptOptions opts{req.group_id, req.create_sensors};
  AdoptAnswer out;
  for (const auto& host : hosts) {
    if (!req.device_ips.empty() &&
        std::find(req.device_ips.begin(), req.device_ips.end(), host.ip) == req.device_ips.end()) {
      continue;
    }
    auto adopted = creator.CreateFromDiscovery(ctx, tenant_id, opts, host);
    if (!adopted) {
      if (adopted.error().Is(db::ErrInvalidState())) return Fail(ErrForeignGroup());
      continue;
    }
    (adopted->skipped ? out.skipped : out.created)++;
    out.devices.push_back({host.ip, adopted->device_id, std::move(adopted->sensor_ids),
                           adopted->skipped});
  }
  return out;
}

}  // namespace bc::discovery
