#include "sensor/plugins/tcp/tcp.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "net/netio.h"
#include "sensor/plugins/common/params.h"

namespace bc::plugins::tcp {

namespace {

constexpr size_t kBannerRead = 4096;

class Plugin final : public sensor::Plugin {
 public:
  std::string Name() const override { return "tcp"; }
  // Waits only through the shared socket helpers.
  bool RunsOnFibers() const override { return true; }

  StatusOr<sensor::Result> Check(const Context& ctx, const std::string& target,
                                 const sensor::Params& params) override {
    int64_t port = SignedInt(params, "port", 0);
    if (port == 0) return Unknown("tcp: port parameter is required");
    int64_t timeout_ms = SignedInt(params, "timeout_ms", 3000);
    std::string send = PlainText(params, "send_string", "");
    std::string banner = PlainText(params, "expected_banner", "");
    std::string address = JoinHostPort(target, port);

    // 0 leaves the connect without a limit of its own; a negative limit has
    // passed already.
    auto limit = [&]() -> net::Deadline {
      return net::Clock::now() + LimitMillis(timeout_ms);
    };
    net::CancelFd cancel(ctx);
    auto start = net::Clock::now();
    // At most one text is written, as a rule in one go: Nagle's algorithm
    // has nothing to hold back.
    auto conn = net::DialTCP(cancel, address, timeout_ms == 0 ? net::Deadline() : limit(), false);
    double ms = Millis(std::chrono::duration_cast<std::chrono::nanoseconds>(net::Clock::now() - start).count());
    if (!conn) {
      if (conn.error().Is(ErrCanceled()) || conn.error().Is(ErrDeadlineExceeded()))
        return Unknown("context cancelled before TCP connect");
      return MakeResult("crit", ms, "ms",
                        fmt::format("TCP connect to {} failed: {}", address, conn.error().Message()));
    }

    if (!send.empty() || !banner.empty()) {
      net::Deadline io_until = limit();
      if (!send.empty()) {
        auto w = WriteAll(cancel, conn->get(), send, io_until);
        if (!w) return MakeResult("warn", ms, "ms", "TCP connected but send failed: " + w.error().Message());
      }
      if (!banner.empty()) {
        auto got = net::ReadSome(cancel, conn->get(), kBannerRead, io_until);
        if (!got)
          return MakeResult("warn", ms, "ms", "TCP connected but banner read failed: " + got.error().Message());
        if (got->find(banner) == std::string::npos)
          return MakeResult("crit", ms, "ms",
                            fmt::format("TCP banner mismatch: expected {} in {}", Quote(banner), Quote(*got)));
      }
    }
    return MakeResult("ok", ms, "ms", fmt::format("TCP {} connected in {}ms", address, Fixed(ms, 1)));
  }
};

}  // namespace

std::unique_ptr<sensor::Plugin> New() { return std::make_unique<Plugin>(); }

}  // namespace bc::plugins::tcp
