// The last line of defence of every long-lived task: a handler, timer,
// session or job that throws is caught where the task begins, logged as one
// line, and the task (or its event loop) goes on. Code of the tree reports
// failures as values; an exception that gets here is a fault of ours or of a
// library, never a reason to end the process.
//
// Callers: the worker pool, the event loops (HTTP server, websocket hub,
// gossip, AsioLoop), the threads that programs start, context callbacks and
// service entry points. Thread-safety: stateless; call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace bc {

// The text of the exception being handled: what() of a std::exception,
// "unknown exception" otherwise. Call only inside a catch block.
std::string CurrentExceptionText();

// Logs "<what>: caught <exception text>" (one line). Call only inside a
// catch block.
void LogCaughtException(std::string_view what);

// Runs fn(); an exception it throws is logged as above. Gives false when fn
// threw.
template <typename F>
bool RunGuarded(std::string_view what, F&& fn) noexcept {
  try {
    fn();
    return true;
  } catch (...) {
    LogCaughtException(what);
    return false;
  }
}

// Runs an event loop (an Asio io_context) until it has no more work or is
// stopped. A handler that throws is logged and the loop is run again, so the
// other handlers of the loop keep going.
template <typename IoContext>
void RunLoopGuarded(std::string_view what, IoContext& io) noexcept {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      LogCaughtException(what);
    }
  }
}

}  // namespace bc
