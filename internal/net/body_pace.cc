#include "net/body_pace.h"

#include "net/fiber_loop.h"

namespace bc::net::httpclient_internal {

BodyPace::BodyPace(const Context& ctx, Deadline until)
    : ctx_(ctx), until_(until), on_fiber_(FiberLoop::OnFiber()), slice_end_(Clock::now() + kSlice) {}

bool BodyPace::Step() {
  if (stopped_ != Stop::kNone) return false;
  auto now = Clock::now();
  if (on_fiber_ && now >= slice_end_) {
    FiberLoop::Yield();
    now = Clock::now();
    slice_end_ = now + kSlice;
  }
  if (ctx_.Done()) {
    stopped_ = Stop::kContext;
  } else if (until_ && now >= *until_) {
    stopped_ = Stop::kTimeLimit;
  }
  return stopped_ == Stop::kNone;
}

}  // namespace bc::net::httpclient_internal
