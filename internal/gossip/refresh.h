// The control server's periodic refresh of its own gossip record.
//
// Every `interval` (the first time one interval after construction, nothing
// at once) the task calls node.UpdateState(<number of live members>, 0, 0),
// so a control server advertises its number of live peers as its sensor
// count and its version grows by one per refresh. It runs in a thread of its
// own until `ctx` ends or the task is destroyed; the destructor stops and
// joins it. It works whether or not the node's Start succeeded.
//
// Thread-safety: construct and destroy from one thread; the node must
// outlive the task.
#pragma once

#include <chrono>
#include <thread>

#include "base/context.h"
#include "gossip/gossip.h"

namespace bc::gossip {

inline constexpr std::chrono::nanoseconds kRefreshInterval = std::chrono::seconds(30);

class RefreshTask {
 public:
  // A non-positive interval gives kRefreshInterval.
  RefreshTask(const Context& ctx, Gossip& node,
              std::chrono::nanoseconds interval = kRefreshInterval);
  RefreshTask(const RefreshTask&) = delete;
  RefreshTask& operator=(const RefreshTask&) = delete;
  ~RefreshTask();

 private:
  CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace bc::gossip
