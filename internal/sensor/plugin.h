// The contract between the sensor agent and its check plugins.
//
// A Plugin measures one target per Check call and reports every failure inside
// the returned Result (status and message); the error side of the return is
// for faults of the plugin itself and the scheduler treats it as "unknown".
//
// Check blocks for at most the life of `ctx`: every blocking step must end
// promptly once the context ends (use non-blocking I/O bounded by
// ctx.Remaining() and an OnCancel hook, or a client that honours a time-out).
// One Plugin value serves every sensor of its type concurrently.
//
// Where Check runs: on the scheduler's bounded worker pool, or, for a plugin
// whose RunsOnFibers is true, on a fiber of the scheduler's network loop
// (net/fiber_loop.h). Such a plugin waits only through the shared
// socket helpers (net/netio.h, which park the fiber), never in a
// blocking call of its own, so that a check waiting on a host that never
// answers holds no thread and delays no other check; and work that keeps it
// busy without waiting (a body to decode) gives the thread back to the loop
// every few milliseconds (net::FiberLoop::Yield; the HTTP client does so by
// itself) and ends with `ctx`.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace bc::sensor {

// Parameters of one check: flat text to text.
using Params = std::map<std::string, std::string>;

// The outcome of one check run.
struct Result {
  double value = 0;
  std::string unit;
  std::string status;   // "ok", "warn", "crit" or "unknown"
  std::string message;
  std::map<std::string, double> channels;  // left out of JSON when empty
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual StatusOr<Result> Check(const Context& ctx, const std::string& target,
                                 const Params& params) = 0;
  virtual std::string Name() const = 0;
  virtual bool RunsOnFibers() const { return false; }
};

}  // namespace bc::sensor
