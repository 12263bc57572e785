#include "sensor/plugins/disk/disk.h"

#include <sys/statvfs.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/quote.h"
#include "net/netio.h"
#include "sensor/plugins/common/params.h"

namespace bc::plugins::disk {

namespace {

struct Usage {
  uint64_t total = 0;
  uint64_t free = 0;  // available to the agent's user
};

// The volume's size and the bytes that the agent's user may still write.
StatusOr<Usage> DiskUsage(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return Fail(Errorf("statfs {}: {}", path, ErrnoText(errno)));
  Usage u;
  u.total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  u.free = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  return u;
}

class Plugin final : public sensor::Plugin {
 public:
  std::string Name() const override { return "disk"; }

  StatusOr<sensor::Result> Check(const Context&, const std::string& target,
                                 const sensor::Params& params) override {
    std::string path = TrimmedText(params, "path", target.empty() ? std::string("/") : target);
    double warn = DecimalNumber(params, "warn_pct", 80);
    double crit = DecimalNumber(params, "crit_pct", 90);
    auto u = DiskUsage(path);
    if (!u) return Unknown(fmt::format("disk: usage({}): {}", Quote(path), u.error().Message()));
    return Evaluate(path, u->total, u->free, warn, crit);
  }
};

}  // namespace

sensor::Result Evaluate(const std::string& path, uint64_t total, uint64_t free, double warn_pct,
                        double crit_pct) {
  uint64_t used = total >= free ? total - free : 0;
  double pct = total == 0 ? 0 : static_cast<double>(used) / static_cast<double>(total) * 100;
  std::string status = pct >= crit_pct ? "crit" : pct >= warn_pct ? "warn" : "ok";
  auto r = MakeResult(status, pct, "%",
                      fmt::format("disk {}: {}% used ({} GB free of {} GB)", path, Fixed(pct, 1),
                                  Fixed(static_cast<double>(free) / 1e9, 1),
                                  Fixed(static_cast<double>(total) / 1e9, 1)));
  r.channels = {{"used_pct", pct},
                {"free_bytes", static_cast<double>(free)},
                {"used_bytes", static_cast<double>(used)},
                {"total_bytes", static_cast<double>(total)}};
  return r;
}

std::unique_ptr<sensor::Plugin> New() { return std::make_unique<Plugin>(); }

}  // namespace bc::plugins::disk
