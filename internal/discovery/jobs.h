// What the discovery API reads of jobs: the job object of a status request
// and the adoption of a finished job's hosts. The HTTP handlers bind the
// request, call these and map the sentinel errors below to statuses.
//
// Thread-safety: stateless; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/db.h"
#include "db/discovery_jobs.h"
#include "discovery/adopt.h"

namespace bc::discovery {

// Sentinels of the job routes, with the texts the API answers.
const Error& ErrJobNotFound();        // "job not found"
const Error& ErrJobNotComplete();     // "job is not complete"
const Error& ErrResultsUnreadable();  // "failed to decode job results"
const Error& ErrForeignGroup();       // "group_id does not belong to this tenant"

// The job object, members in alphabetical order: "cidr" (when known),
// "count", "created_at", "devices", "error" (when the job has one), "job_id"
// (`job_id` as asked), "status", "updated_at". "devices" and "count" are
// present once the results column holds a list of hosts (JSON null: devices
// null, count 0); the hosts are written without their community.
std::string JobJson(const std::string& job_id, const db::DiscoveryJob& job);

struct AdoptRequest {
  std::string job_id;
  std::vector<std::string> device_ips;  // empty: every host of the job
  std::string group_id;                 // "": no group
  bool create_sensors = true;
};

struct AdoptedDevice {
  std::string ip;
  std::string device_id;
  std::vector<std::string> sensor_ids;  // written as null when empty
  bool skipped = false;
};

struct AdoptAnswer {
  int created = 0;
  int skipped = 0;
  std::vector<AdoptedDevice> devices;  // in the job's host order; null when empty
};

// {"created", "devices", "skipped"}.
std::string AdoptAnswerJson(const AdoptAnswer& a);

// Adopts the selected hosts of a complete job of the tenant, one after the
// other. Fails with ErrForeignGroup when the group is not the tenant's
// (checked first, and again by each device creation: hosts adopted before
// such a refusal stay adopted), ErrJobNotFound, ErrJobNotComplete or
// ErrResultsUnreadable. A host whose device cannot be created for another
// reason is left out of the answer.
StatusOr<AdoptAnswer> AdoptFromJob(db::DB& db, const Context& ctx, const std::string& tenant_id,
                                   const AdoptRequest& req);

}  // namespace bc::discovery
