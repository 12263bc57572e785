// Fan-out reads: one GET to every healthy control server at the same time,
// each answer kept whole for the merge (farm/merge.h).
//
// The calls are not tied to the caller's request: a caller that goes away
// does not cancel them. One deadline, the fan-out time-out counted from the
// start of the fan-out, bounds every call, its body included, also when a
// call had to wait for a free worker. With a read's account (AnswerRoom),
// the read takes its place in line for room as its calls are handed to the
// workers, and a call may wait there for its answer's room (farm/budget.h).
//
// Thread-safety: Fanout may run on many request threads at once; it blocks
// its caller until every call has ended.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/worker_pool.h"
#include "farm/bigbuf.h"
#include "farm/config.h"
#include "farm/http.h"
#include "farm/merge.h"

namespace bc::net {
class HttpShare;
}

namespace bc::farm {

// Work on one call's answer in the call's own task, side by side with the
// other calls: `progress` after each piece of the body (all of it so far,
// and the length announced, 0 when none), `done` on the result before the
// call counts as ended. Either may be empty.
struct AnswerHooks {
  std::function<void(std::string_view body, size_t announced)> progress;
  std::function<void(FanoutResult&)> done;
};

// One call: "<url><path>" with the node's key and the tenant. Errors:
// "build request: <cause>", "fetch <url>: <cause>", "read body: <cause>",
// "HTTP <code> from <url>", "answer larger than <n> MiB" (ErrAnswerTooLarge),
// and ErrNoRoom when the read's account refused the body's room. The body
// is kept as `room` says; the caller gives the result's body back to
// room.buffers. A call that fails gives its body's room back itself.
FanoutResult FetchNode(const Context& ctx, const ControlNode& node, std::string_view path,
                       const std::string& tenant, std::chrono::nanoseconds timeout,
                       const net::HttpShare* share, const AnswerRoom& room = {},
                       const AnswerHooks& hooks = {});

// Calls every node in `nodes` on the pool and gives the results in the
// order in which the calls ended. `hooks`, when given, makes the hooks of
// the call of each node.
std::vector<FanoutResult> Fanout(const std::vector<ControlNode>& nodes, std::string_view path,
                                 const std::string& tenant, std::chrono::nanoseconds timeout,
                                 WorkerPool& pool, const net::HttpShare* share,
                                 const AnswerRoom& room = {},
                                 const std::function<AnswerHooks(const ControlNode&)>& hooks = {});

}  // namespace bc::farm
