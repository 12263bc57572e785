#include "discovery/runner.h"

#include <system_error>

#include <fmt/format.h>

#include "base/guard.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "db/discovery_jobs.h"

namespace bc::discovery {

namespace {

// The outcome updates must not hang a shutdown on a database that stopped
// answering.
constexpr std::chrono::seconds kRecordLimit{30};

}  // namespace

const Error& ErrScanRunning() {
  static const Error& e = *new Error(Error::New(
      "a discovery scan is already running for this tenant — wait for it to finish"));
  return e;
}

JobRunner::JobRunner(db::DB& db, Settings settings)
    : db_(db), settings_(std::move(settings)), root_(Context::Background()) {
  if (!settings_.scan) {
    settings_.scan = [](const Context& ctx, const ScanConfig& cfg) { return Scanner(cfg).Scan(ctx); };
  }
  std::tie(root_, cancel_root_) = WithCancel(Context::Background());
}

JobRunner::~JobRunner() { Stop(); }

bool JobRunner::TryStartScan(const std::string& tenant_id) {
  std::lock_guard lk(mu_);
  return running_.insert(tenant_id).second;
}

void JobRunner::FinishScan(const std::string& tenant_id) {
  std::lock_guard lk(mu_);
  running_.erase(tenant_id);
}

void JobRunner::ReapLocked() {
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (!*it->done) {
      ++it;
      continue;
    }
    if (it->thread.joinable()) it->thread.join();
    it = jobs_.erase(it);
  }
}

StatusOr<std::string> JobRunner::Start(const Context& ctx, const std::string& tenant_id,
                                       ScanConfig cfg) {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return Fail(ErrCanceled());
  }
  if (!TryStartScan(tenant_id)) return Fail(ErrScanRunning());
  auto id = db::DiscoveryJobCreate(db_, ctx, tenant_id, cfg.network);
  if (!id) {
    FinishScan(tenant_id);
    return Fail(Error::Wrap("failed to create job", id.error()));
  }
  std::optional<Error> refused;
  {
    std::lock_guard lk(mu_);
    if (stopped_) {
      refused = ErrCanceled();
    } else {
      ReapLocked();
      auto done = std::make_shared<std::atomic<bool>>(false);
      try {
        std::thread t([this, tenant_id, job_id = *id, cfg = std::move(cfg), done] {
          RunJob(tenant_id, job_id, cfg);
          FinishScan(tenant_id);
          *done = true;
        });
        jobs_.push_back(Job{std::move(t), std::move(done)});
      } catch (const std::system_error& e) {
        refused = Errorf("failed to start the scan: {}", e.what());
      }
    }
  }
  if (refused) {
    // The row exists but no scan runs for it: record that, so that nobody
    // waits for it.
    FinishScan(tenant_id);
    auto [rec, cancel] = WithTimeout(Context::Background(), kRecordLimit);
    (void)db::DiscoveryJobFinish(db_, rec, *id, db::kJobError, RawJson{},
                                 fmt::format("scan not started: {}", refused->Message()));
    cancel();
    return Fail(*refused);
  }
  return *id;
}

void JobRunner::RunJob(const std::string& tenant_id, const std::string& job_id,
                       const ScanConfig& cfg) {
  auto [ctx, cancel] = WithTimeout(root_, settings_.time_limit);
  // A scan that throws ends as a failed job, never the process.
  StatusOr<std::vector<DiscoveredDevice>> found = Fail(Error::New("scan failed"));
  try {
    found = settings_.scan(ctx, cfg);
  } catch (...) {
    LogCaughtException(fmt::format("[discovery] job {} of tenant {}", job_id, tenant_id));
    found = Fail(Error::New("scan failed: " + CurrentExceptionText()));
  }
  auto why = ctx.Err();
  cancel();

  std::string status = db::kJobComplete;
  RawJson results;
  std::optional<std::string> error;
  if (!found) {
    status = db::kJobError;
    error = found.error().Message();
  } else {
    auto sealed = SealResults(std::move(*found));
    if (!sealed) {
      status = db::kJobError;
      error = fmt::format("failed to store results: {}", sealed.error().Message());
    } else {
      results.bytes = std::move(*sealed);
      if (why && why->Is(ErrDeadlineExceeded())) {
        error = fmt::format("scan stopped at its time limit of {}, the list is partial: {}",
                            FormatDuration(settings_.time_limit), why->Message());
      } else if (why) {
        status = db::kJobError;
        error = fmt::format("scan stopped by the control server's shutdown: {}", why->Message());
      }
    }
  }
  auto [rec, rec_cancel] = WithTimeout(Context::Background(), kRecordLimit);
  auto st = db::DiscoveryJobFinish(db_, rec, job_id, status, results, error);
  rec_cancel();
  if (!st) {
    Logf("[discovery] job {} of tenant {}: recording its outcome failed: {}", job_id, tenant_id,
         st.error().Message());
  }
}

void JobRunner::Stop() {
  std::list<Job> jobs;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    jobs.swap(jobs_);
  }
  cancel_root_();
  for (auto& j : jobs) {
    if (j.thread.joinable()) j.thread.join();
  }
}

}  // namespace bc::discovery
