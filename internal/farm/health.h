// HealthChecker: which control servers take part in a fan-out read. It
// probes each configured server's "/health" route every 30 seconds and keeps
// one NodeStatus per server; a server is healthy exactly when its last probe
// was answered with status 200 (the body is never read).
//
// Start runs a first pass and waits for it (so that the farm listens only
// once every server has been probed once), then arms a 30-second timer on
// the loop. Each tick hands a pass to the worker pool; passes never overlap,
// and a pass that overruns its period moves the next one to the following
// tick (missed ticks are not made up). The periodic task ends when the
// context given to Start ends or the checker is destroyed; a pass under way
// is finished, each probe being bounded by its own 5-second time-out.
//
// A probe sends "X-Control-Secret" when the node has a key, follows no
// redirect (the key never travels to another host), and logs
// "farm: health check <id> (<url>): <error>" for a transport failure.
//
// Thread-safety: Statuses and HealthyNodes from any thread (a reader-writer
// lock guards the table, taken for writing only to store a finished pass).
// Start once, from the thread that serves; the destructor from one thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/loop.h"
#include "base/timefmt.h"
#include "base/worker_pool.h"
#include "farm/config.h"

namespace bc::farm {

// The farm's health record of one control server.
struct NodeStatus {
  ControlNode node;
  bool healthy = false;
  std::chrono::nanoseconds latency{0};  // until the answer's head arrived or the exchange failed
  Time last_check;                      // the zero instant before the first probe
  std::string error;                    // why not healthy; empty when healthy
};

// {"node":{"id","name","url"},"healthy","latency_ms","last_check","error"}:
// latency in whole milliseconds (cut, not rounded), "error" left out when
// empty. The node's key is never written.
void WriteJson(JsonWriter& w, const NodeStatus& s);

class HealthChecker {
 public:
  static constexpr std::chrono::seconds kInterval{30};
  static constexpr std::chrono::seconds kProbeTimeout{5};

  // Seeds the table: every node unhealthy, "not yet checked". The loop
  // carries the periodic timer, the pool runs the probes; both outlive the
  // checker.
  HealthChecker(std::vector<ControlNode> nodes, Loop& loop, WorkerPool& pool);
  ~HealthChecker();
  HealthChecker(const HealthChecker&) = delete;
  HealthChecker& operator=(const HealthChecker&) = delete;

  // One pass, waited for, then the periodic task until `ctx` ends.
  void Start(const Context& ctx);

  // For every configured node, in configuration order, the entry stored
  // under its id (two nodes with one id share an entry).
  std::vector<NodeStatus> Statuses() const;
  // The configured nodes whose entry is healthy, in configuration order.
  std::vector<ControlNode> HealthyNodes() const;

  // One pass: every node probed at once; returns when all have answered.
  void CheckAll();
  // One probe.
  static NodeStatus CheckOne(const ControlNode& node);

  // Runs after each periodic pass has stored its results (tests).
  void OnPass(std::function<void()> fn);

 private:
  void ArmAt(Loop::Clock::time_point due);
  void Stop();

  const std::vector<ControlNode> nodes_;
  Loop& loop_;
  WorkerPool& pool_;

  mutable std::shared_mutex mu_;
  std::map<std::string, NodeStatus> status_;  // by node id

  // The periodic task.
  std::mutex task_mu_;
  std::condition_variable task_cv_;
  bool stopping_ = false;      // guarded by task_mu_
  bool pass_running_ = false;  // guarded by task_mu_
  std::function<void()> on_pass_;  // guarded by task_mu_
  std::unique_ptr<LoopTimer> timer_;  // loop thread only
  CancelHook hook_;
};

}  // namespace bc::farm
