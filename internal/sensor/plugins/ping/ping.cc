#include "sensor/plugins/ping/ping.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "base/strings.h"
#include "sensor/plugins/common/params.h"

namespace bc::plugins::ping {

namespace {

class Plugin final : public sensor::Plugin {
 public:
  StatusOr<sensor::Result> Check(const Context& ctx, const std::string& target,
                                 const sensor::Params& params) override {
    const int64_t count = PositiveInt(params, "count", 4);
    const int64_t timeout_ms = PositiveInt(params, "timeout_ms", 3000);

    auto pinger = Pinger::New(ctx, target);
    if (!pinger) {
      return Unknown(fmt::format("failed to create pinger for {}: {}", Quote(target),
                                 pinger.error().Message()));
    }
    // Far beyond any sensible setting; keeps the arithmetic in range.
    pinger->SetCount(static_cast<int>(std::min<int64_t>(count, 1'000'000)));
    pinger->SetTimeout(std::chrono::milliseconds(std::min<int64_t>(timeout_ms, int64_t{1} << 40)));
    pinger->SetPrivileged(PrivilegedPing());

    auto out = pinger->Run(ctx);
    if (!out) return Unknown("ping error: " + out.error().Message());
    if (out->context_ended) {
      auto err = ctx.Err();
      return Unknown("ping timed out waiting for context: " +
                     (err ? err->Message() : std::string("context canceled")));
    }
    return Evaluate(out->stats);
  }
  std::string Name() const override { return "ping"; }
  // Waits only through the shared socket helpers.
  bool RunsOnFibers() const override { return true; }
};

}  // namespace

std::unique_ptr<sensor::Plugin> New() { return std::make_unique<Plugin>(); }

bool PrivilegedPing() {
  auto mode = ToLower(TrimSpace(Getenv("BRINDLECOT_PING_MODE")));
  return !(mode == "udp" || mode == "unprivileged");
}

sensor::Result Evaluate(const Statistics& s) {
  if (s.sent == 0) return Unknown("no packets sent");
  const double avg = s.avg_ms, loss = s.loss_percent, jitter = s.stddev_ms;
  sensor::Result r;
  if (loss > 20 || avg > 500) {
    r.status = "crit";
  } else if (loss > 0 || avg > 100) {
    r.status = "warn";
  } else {
    r.status = "ok";
  }
  r.value = avg;
  r.unit = "ms";
  r.message =
      fmt::format("avg={}ms loss={}% jitter={}ms", Fixed(avg, 1), Fixed(loss, 0), Fixed(jitter, 1));
  r.channels = {{"avg_ms", avg}, {"loss_percent", loss}, {"jitter_ms", jitter}};
  return r;
}

}  // namespace bc::plugins::ping
