// Discovery jobs: each scan runs as a background job of its tenant, recorded
// as a row of discovery_jobs, at most one job per tenant at a time in this
// process.
//
// Start inserts the job row and starts the job's thread, which runs the scan
// under the job's own time limit (600 seconds by default, independent of the
// request that started it) and then records the outcome once:
// - the scan ran through: "complete" with its hosts;
// - the time limit ran out: "complete" with the hosts found until then and
//   an error text saying the list is partial, so they can still be adopted;
// - the runner was stopped (shutdown): "error" with the hosts found so far;
// - the scan failed: "error" with its error text.
// The job's tenant mark is released once its outcome is written (or fails
// to be), so a new scan of the tenant is accepted after that.
//
// Thread-safety: Start may be called from any thread. Stop (also run by the
// destructor) cancels every running job and returns once their threads have
// recorded their outcomes and ended; the store must stay open until then.
#pragma once

#include <chrono>
#include <functional>
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/db.h"
#include "discovery/device.h"
#include "discovery/scanner.h"
#include "discovery/settings.h"

namespace bc::discovery {

// "a discovery scan is already running for this tenant — wait for it to
// finish".
const Error& ErrScanRunning();

class JobRunner {
 public:
  // Uses the settings' time limit and scan.
  JobRunner(db::DB& db, Settings settings);
  explicit JobRunner(db::DB& db) : JobRunner(db, Settings{}) {}
  ~JobRunner();
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  // Marks the tenant, inserts its job on `ctx` and starts the job's thread;
  // gives the job id at once. ErrScanRunning: the tenant's scan runs here;
  // "failed to create job: %w": the insert failed (the mark is released);
  // ErrCanceled: the runner is stopped. The settings are used as given
  // (the Scanner fills defaults and clamps).
  StatusOr<std::string> Start(const Context& ctx, const std::string& tenant_id, ScanConfig cfg);

  // Cancels the running jobs and waits for their threads. Idempotent.
  void Stop();

 private:
  bool TryStartScan(const std::string& tenant_id);
  void FinishScan(const std::string& tenant_id);
  void RunJob(const std::string& tenant_id, const std::string& job_id, const ScanConfig& cfg);
  void ReapLocked();

  db::DB& db_;
  Settings settings_;
  Context root_;
  CancelFunc cancel_root_;

  std::mutex mu_;
  bool stopped_ = false;
  std::set<std::string> running_;  // tenants whose scan runs here
  struct Job {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;  // set by the thread as it ends
  };
  std::list<Job> jobs_;
};

}  // namespace bc::discovery
