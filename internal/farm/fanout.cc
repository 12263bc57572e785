#include "farm/fanout.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/log.h"
#include "farm/budget.h"

namespace bc::farm {

FanoutResult FetchNode(const Context& ctx, const ControlNode& node, std::string_view path,
                       const std::string& tenant, std::chrono::nanoseconds timeout,
                       const net::HttpShare* share, const AnswerRoom& room, const AnswerHooks& hooks) {
  FanoutResult out;
  out.node_id = node.id;
  ControlCall call;
  call.url = node.url + std::string(path);
  call.api_key = node.api_key;
  call.tenant = tenant;
  call.timeout = timeout;
  call.progress = hooks.progress;
  call.room = room;
  if (auto left = ctx.Remaining(); left && *left < call.timeout) call.timeout = *left;
  CallResult r = CallControl(ctx, call, share);
  std::string shown = MaskURL(call.url);
  if (r.build_error) {
    out.err = Error::Wrap("build request", *r.build_error);
  } else if (r.transport_error) {
    out.err = Wrapf(*r.transport_error, "fetch {}: {}", shown, r.transport_error->Message());
  } else if (r.body_error) {
    const bool stopped = r.body_error->Is(ErrAnswerTooLarge()) || r.body_error->Is(ErrNoRoom());
    out.err = stopped ? *r.body_error : Error::Wrap("read body", *r.body_error);
  } else if (r.status != 200) {
    out.err = Errorf("HTTP {} from {}", r.status, shown);
  } else {
    out.body = std::move(r.body);
  }
  if (out.err) {
    if (room.buffers) room.buffers->Give(std::move(r.body));
    if (room.account) room.account->Release(r.charged);
  }
  if (hooks.done) hooks.done(out);
  return out;
}

std::vector<FanoutResult> Fanout(const std::vector<ControlNode>& nodes, std::string_view path,
                                 const std::string& tenant, std::chrono::nanoseconds timeout,
                                 WorkerPool& pool, const net::HttpShare* share, const AnswerRoom& room,
                                 const std::function<AnswerHooks(const ControlNode&)>& hooks) {
  if (nodes.empty()) return {};
  struct Calls {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<FanoutResult> done;  // in the order the calls ended
  };
  auto calls = std::make_shared<Calls>();
  auto [deadline, release] = WithTimeout(Context::Background(), timeout);
  auto hand_out = [&] {
    for (const auto& n : nodes) {
      pool.Submit([calls, n, path = std::string(path), tenant, timeout, share, room, ctx = deadline,
                   work = hooks ? hooks(n) : AnswerHooks{}] {
        FanoutResult r = FetchNode(ctx, n, path, tenant, timeout, share, room, work);
        std::lock_guard lk(calls->mu);
        calls->done.push_back(std::move(r));
        calls->cv.notify_all();
      });
    }
  };
  // The read's place in line for room follows the order of its calls on
  // the pool: the oldest read's calls are never stuck behind later ones
  // that wait for room.
  if (room.account) {
    room.account->Start(hand_out);
  } else {
    hand_out();
  }
  std::unique_lock lk(calls->mu);
  calls->cv.wait(lk, [&] { return calls->done.size() == nodes.size(); });
  release();
  return std::move(calls->done);
}

}  // namespace bc::farm
