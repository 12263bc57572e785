// A step that must run once the rest of a middleware chain has ended,
// however it ended: with an answer, handed over (a websocket upgrade), or
// with a failure on its way to the recovery middleware.
//
// Thread-safety: lives on the stack of the one worker running the chain.
#pragma once

#include <exception>
#include <utility>

#include "http/request.h"

namespace bc::control {

// The status a chain ended with: a failing step counts as the 500 that the
// recovery middleware will answer, a hand-over as 101, no status as 200.
inline int FinalStatus(http::Response& res, int exceptions_before) {
  if (std::uncaught_exceptions() > exceptions_before) return 500;
  if (res.status != 0) return res.status;
  return res.take_over() ? 101 : 200;
}

// Runs done(final status) when it goes out of scope.
template <typename F>
class AtChainEnd {
 public:
  AtChainEnd(http::Response& res, F done)
      : res_(res), done_(std::move(done)), exceptions_(std::uncaught_exceptions()) {}
  ~AtChainEnd() {
    try {
      done_(FinalStatus(res_, exceptions_));
    } catch (...) {
      // Out of memory while unwinding: nothing sensible is left to do.
    }
  }
  AtChainEnd(const AtChainEnd&) = delete;
  AtChainEnd& operator=(const AtChainEnd&) = delete;

 private:
  http::Response& res_;
  F done_;
  int exceptions_;
};

}  // namespace bc::control
