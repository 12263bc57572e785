// Fan-out reads: one GET to every healthy control server at the same time,
// each answer kept whole for the merge (farm/merge.h).
//
// The calls are not tied to the caller's request: a caller that goes away
// does not cancel them. One deadline, the fan-out time-out counted from the
// start of the fan-out, bounds every call, its body included, also when a
// call had to wait for a free worker.
//
// Thread-safety: Fanout may run on many request threads at once; it blocks
// its caller until every call has ended.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/worker_pool.h"
#include "farm/config.h"
#include "farm/merge.h"

namespace bc::plugins {
class HttpShare;
}

namespace bc::farm {

// One call: "<url><path>" with the node's key and the tenant. Errors:
// "build request: <cause>", "fetch <url>: <cause>", "read body: <cause>",
// "HTTP <code> from <url>".
FanoutResult FetchNode(const Context& ctx, const ControlNode& node, std::string_view path,
                       const std::string& tenant, std::chrono::nanoseconds timeout,
                       const plugins::HttpShare* share);

// Calls every node in `nodes` on the pool and gives the results in the
// order in which the calls ended.
std::vector<FanoutResult> Fanout(const std::vector<ControlNode>& nodes, std::string_view path,
                                 const std::string& tenant, std::chrono::nanoseconds timeout,
                                 WorkerPool& pool, const plugins::HttpShare* share);

}  // namespace bc::farm
