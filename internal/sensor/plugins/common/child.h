// Child programs of the command checks: started without a shell in a
// process group of their own, their output kept up to fixed limits, ended
// with the whole group when the run's context ends.
//
// Thread-safety: RunChild may run on many threads at once; each call owns
// its child, its pipes and its buffers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace bc::plugins {

struct ChildSpec {
  // Program and arguments. A program name without a slash is looked up on
  // the agent's search path.
  std::vector<std::string> argv;
  std::string dir;                              // empty: the agent's own
  std::optional<std::vector<std::string>> env;  // KEY=VALUE; nullopt: the agent's own
  size_t stdout_limit = 1 << 20;  // bytes kept; the rest is read and dropped
  size_t stderr_limit = 2000;
};

struct ChildOutcome {
  enum class Kind {
    kStartFailed,  // err says why
    kTimedOut,     // the context ended; the group was killed and the child waited for
    kExited,       // exit_code is the code, -1 when the child ended by a signal
    kWaitFailed,   // err says why
  };
  Kind kind = Kind::kStartFailed;
  std::optional<Error> err;
  int exit_code = -1;
  std::string out;  // standard output, at most stdout_limit bytes
  std::string err_out;  // error output, at most stderr_limit bytes
};

// Runs the child until it has ended and closed its output, or until `ctx`
// ends. It never returns while the child may still run. Start errors read
// like "fork/exec /bin/x: permission denied",
// "exec: \"x\": executable file not found in $PATH" or
// "chdir /x: no such file or directory".
ChildOutcome RunChild(const Context& ctx, const ChildSpec& spec);

// The error output as one line for messages: cut to 500 bytes plus "..."
// when longer, trailing line feeds removed, inner ones written as \n.
std::string TruncateStderr(std::string_view err_out);

// One named value printed by a command check's program.
struct ScriptChannel {
  std::string name;
  double value = 0;
  std::string unit;
};

// Decodes the program's output document: an object whose "channels" member
// lists objects with "name", "value", "unit" and "type" (keys matched
// without regard to letter case, others ignored, wrong JSON types refused).
StatusOr<std::vector<ScriptChannel>> ParseScriptOutput(std::string_view out);

}  // namespace bc::plugins
