#include "base/guard.h"

#include <exception>

#include "base/log.h"

namespace bc {

std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void LogCaughtException(std::string_view what) {
  try {
    Logf("{}: caught {}", what, CurrentExceptionText());
  } catch (...) {
    // Out of memory while logging: nothing more can be said.
  }
}

}  // namespace bc
