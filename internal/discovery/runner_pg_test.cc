// The job runner against the real schema, with scans the fixture controls.
#include "discovery/runner.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "db/discovery_jobs.h"
#include "db/store_fixture.h"
#include "discovery/jobs.h"

namespace bc::discovery {
namespace {

using namespace std::chrono_literals;

// A scan that holds until released (or until its context ends) and then
// gives what the test prepared.
class HeldScan {
 public:
  StatusOr<std::vector<DiscoveredDevice>> operator()(const Context& ctx, const ScanConfig& cfg) {
    // Registered before taking the lock: on a context that has already
    // ended the callback runs at once, on this thread.
    auto hook = ctx.OnCancel([this] {
      std::lock_guard g(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    ++started_;
    seen_ = cfg;
    cv_.notify_all();
    cv_.wait(lk, [&] { return released_ || ctx.Done(); });
    if (fail_) return Fail(Error::New("discovery: enumerate IPs: boom"));
    return found_;
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  void WaitStarted(int n) {
    std::unique_lock lk(mu_);
    ASSERT_TRUE(cv_.wait_for(lk, 60s, [&] { return started_ >= n; }));
  }
  std::vector<DiscoveredDevice> found_;
  bool fail_ = false;
  ScanConfig seen_;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  bool released_ = false;
};

class RunnerTest : public db::StoreTest {
 protected:
  Settings With(std::chrono::milliseconds limit = kJobTimeLimit) {
    Settings o;
    o.time_limit = limit;
    o.scan = [this](const Context& ctx, const ScanConfig& cfg) { return scan_(ctx, cfg); };
    return o;
  }

  // Polls the job row until it leaves "running".
  db::DiscoveryJob WaitDone(const std::string& tenant, const std::string& id) {
    for (int i = 0; i < 6000; ++i) {
      auto job = db::DiscoveryJobGet(*db_, ctx_, tenant, id);
      EXPECT_TRUE(job);
      if (!job) break;
      if (job->status != db::kJobRunning) return *job;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "job " << id << " still running";
    return {};
  }

  static DiscoveredDevice Host(const std::string& ip) {
    DiscoveredDevice d;
    d.ip = ip;
    d.device_type = "unknown";
    d.services = {"ping"};
    d.community = "public";
    return d;
  }

  HeldScan scan_;
};

TEST_F(RunnerTest, OneScanPerTenantAtATime) {
  JobRunner runner(*db_, With());
  scan_.found_ = {Host("192.0.2.1")};
  auto first = runner.Start(ctx_, tenant_a_, ScanConfig{"192.0.2.0/28", 0ms, 0, "lab"});
  ASSERT_TRUE(first) << first.error().Message();
  scan_.WaitStarted(1);
  EXPECT_EQ(scan_.seen_.community, "lab");

  auto again = runner.Start(ctx_, tenant_a_, ScanConfig{"192.0.2.0/28"});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrScanRunning()));
  EXPECT_EQ(again.error().Message(),
            "a discovery scan is already running for this tenant — wait for it to finish");
  auto other = runner.Start(ctx_, tenant_b_, ScanConfig{"192.0.2.0/28"});
  ASSERT_TRUE(other);  // another tenant scans at the same time
  scan_.WaitStarted(2);

  scan_.Release();
  auto job = WaitDone(tenant_a_, *first);
  EXPECT_EQ(job.status, "complete");
  EXPECT_FALSE(job.error_msg);
  auto hosts = ReadResults(job.results.bytes, Communities::kOpen);
  ASSERT_TRUE(hosts && *hosts);
  EXPECT_EQ(**hosts, scan_.found_);
  WaitDone(tenant_b_, *other);

  // The mark is released with the job's outcome; a new scan is accepted.
  // (The row leaves "running" just before the mark goes: retry briefly.)
  StatusOr<std::string> next = Fail(ErrScanRunning());
  for (int i = 0; i < 6000 && !next && next.error().Is(ErrScanRunning()); ++i) {
    next = runner.Start(ctx_, tenant_a_, ScanConfig{"192.0.2.0/28"});
    if (!next) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(next) << next.error().Message();
  WaitDone(tenant_a_, *next);
}

TEST_F(RunnerTest, TimeLimitKeepsWhatWasFound) {
  JobRunner runner(*db_, With(20ms));
  scan_.found_ = {Host("192.0.2.1"), Host("192.0.2.2")};
  auto id = runner.Start(ctx_, tenant_a_, ScanConfig{"192.0.2.0/24"});
  ASSERT_TRUE(id);
  auto job = WaitDone(tenant_a_, *id);
  EXPECT_EQ(job.status, "complete");
  ASSERT_TRUE(job.error_msg);
  EXPECT_EQ(*job.error_msg,
            "scan stopped at its time limit of 20ms, the list is partial: context deadline "
            "exceeded");
  auto hosts = ReadResults(job.results.bytes, Communities::kOpen);
  ASSERT_TRUE(hosts && *hosts);
  EXPECT_EQ((*hosts)->size(), 2u);
}

TEST_F(RunnerTest, StopRecordsRunningJobsAsStopped) {
  auto runner = std::make_unique<JobRunner>(*db_, With());
  scan_.found_ = {Host("192.0.2.1")};
  auto id = runner->Start(ctx_, tenant_a_, ScanConfig{"192.0.2.0/24"});
  ASSERT_TRUE(id);
  scan_.WaitStarted(1);
  runner->Stop();
  // Stop returns after the outcome is written.
  auto job = db::DiscoveryJobGet(*db_, ctx_, tenant_a_, *id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->status, "error");
  EXPECT_EQ(job->error_msg, "scan stopped by the control server's shutdown: context canceled");
  EXPECT_NE(JobJson(*id, *job).find(R"("count":1)"), std::string::npos);
  auto refused = runner->Start(ctx_, tenant_b_, ScanConfig{"192.0.2.0/24"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrCanceled()));
}

TEST_F(RunnerTest, ScanFailureAndEmptyScan) {
  JobRunner runner(*db_, With());
  scan_.fail_ = true;
  scan_.Release();
  auto id = runner.Start(ctx_, tenant_a_, ScanConfig{"192.0.2.0/24"});
  ASSERT_TRUE(id);
  auto job = WaitDone(tenant_a_, *id);
  EXPECT_EQ(job.status, "error");
  EXPECT_EQ(job.error_msg, "discovery: enumerate IPs: boom");
  EXPECT_TRUE(job.results.empty());

  scan_.fail_ = false;
  id = runner.Start(ctx_, tenant_b_, ScanConfig{"192.0.2.0/24"});
  ASSERT_TRUE(id);
  job = WaitDone(tenant_b_, *id);
  EXPECT_EQ(job.status, "complete");
  EXPECT_EQ(job.results.bytes, "null");
  job.created_at = job.updated_at = Time{};
  EXPECT_EQ(JobJson("J", job),
            R"({"cidr":"192.0.2.0/24","count":0,"created_at":"0001-01-01T00:00:00Z",)"
            R"("devices":null,"job_id":"J","status":"complete",)"
            R"("updated_at":"0001-01-01T00:00:00Z"})");
}

TEST_F(RunnerTest, FailedInsertReleasesTheMark) {
  JobRunner runner(*db_, With());
  const std::string nobody = "00000000-0000-0000-0000-000000000001";
  for (int i = 0; i < 2; ++i) {
    auto r = runner.Start(ctx_, nobody, ScanConfig{"192.0.2.0/24"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("failed to create job: DiscoveryJobCreate: "))
        << r.error().Message();
  }
}

}  // namespace
}  // namespace bc::discovery
