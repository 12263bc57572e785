// The bounds on the work an exchange does with its answer's body once it is
// in memory: decoding it, counting it, keeping it. A few hundred compressed
// bytes may decode to gigabytes, so this work, not only the waiting for
// bytes, must end with the exchange's time limit and its context, and must
// not hold the agent's network loop meanwhile.
//
// The HTTP client asks Step before every piece it handles (a piece read from
// the connection, and every piece that one coding hands to the next, each at
// most 16 KiB). Step says no once the context ended or the time limit
// passed, and the client then ends the exchange as it would at a wait:
// with the context's error, or as a body cut by its time limit. On a fiber
// of the network loop, Step also gives the thread back to the loop after
// every slice of work, so the other checks keep their pace while a body
// decodes.
//
// Internal to the HTTP client; include httpclient.h elsewhere.
//
// Thread-safety: one pace serves one exchange on one thread (or fiber).
#pragma once

#include <chrono>

#include "base/context.h"
#include "net/netio.h"

namespace bc::net::httpclient_internal {

class BodyPace {
 public:
  // The time the work may hold a fiber's thread before it gives it back.
  static constexpr std::chrono::microseconds kSlice{2000};

  // Why the work must end.
  enum class Stop { kNone, kContext, kTimeLimit };

  // `until`: the exchange's time limit (none: only the context bounds it).
  BodyPace(const Context& ctx, Deadline until);

  // Before a piece: true while the work may go on. Once false, stays false.
  bool Step();

  Stop stopped() const { return stopped_; }

 private:
  Context ctx_;
  Deadline until_;
  bool on_fiber_;
  Clock::time_point slice_end_;
  Stop stopped_ = Stop::kNone;
};

}  // namespace bc::net::httpclient_internal
