// Guarded: the wrapper of every top-level piece of work of a long-lived
// program (a task's loop body, a timer's function, a pool job, a fiber).
// An exception that would leave the work, and with it end the thread or the
// program, is caught and logged as one line naming the work; the caller
// goes on with its next piece.
//
// Thread-safety: any thread.
#pragma once

#include <exception>
#include <string_view>

#include "base/log.h"

namespace bc {

// Runs `fn`; gives false when it threw, after logging
// "<where>: unexpected exception: <what>".
template <typename F>
bool Guarded(std::string_view where, F&& fn) noexcept {
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    try {
      Logf("{}: unexpected exception: {}", where, e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      Logf("{}: unexpected exception", where);
    } catch (...) {
    }
  }
  return false;
}

}  // namespace bc
