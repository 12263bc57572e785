// The stop signals of the tree's programs: SIGINT and SIGTERM, and a wake-up
// from inside the process (a serving task that failed), meet in one wait.
//
// The main thread makes one StopSignals before it starts other threads (the
// handlers are process-wide; a second live instance is an error of the
// program), then blocks in Wait. Only the first signal counts: later ones
// change nothing and do not end the process.
//
// Thread-safety: Wake may be called from any thread; Wait from one thread.
#pragma once

#include <string>

namespace bc {

class StopSignals {
 public:
  StopSignals();   // installs the handlers
  ~StopSignals();  // puts the default handlers back
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Blocks until a stop signal arrives or Wake is called; gives the signal's
  // number, or 0 for a wake-up.
  int Wait();
  void Wake();

  // "interrupt", "terminated", or "signal N".
  static std::string Name(int sig);
};

}  // namespace bc
