#include "sensor/plugins/process/process.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "sensor/plugins/common/params.h"
#include "sensor/plugins/process/snapshot.h"

namespace bc::plugins::process {

namespace {

// Walks the whole snapshot and counts the matching processes.
StatusOr<int64_t> CountProcesses(const std::string& wanted) {
  auto snap = ProcessSnapshot::Take();
  if (!snap) return Fail(snap.error());
  auto first = snap->First();
  if (!first) return Fail(first.error());
  int64_t n = ProcessMatches(first->image, "", wanted) ? 1 : 0;
  for (;;) {
    auto next = snap->Next();
    if (!next) return Fail(next.error());
    if (!*next) break;
    if (ProcessMatches((*next)->image, "", wanted)) ++n;
  }
  return n;
}

class Plugin final : public sensor::Plugin {
 public:
  std::string Name() const override { return "process"; }

  StatusOr<sensor::Result> Check(const Context&, const std::string& target,
                                 const sensor::Params& params) override {
    std::string wanted = TrimmedText(params, "name", target);
    if (wanted.empty()) return Unknown("process: name parameter is required");
    int64_t min = DigitCount(params, "min_count", 1);
    auto n = CountProcesses(wanted);
    if (!n) return Unknown("process: scan error: " + n.error().Message());
    auto r = MakeResult(*n < min ? "crit" : "ok", static_cast<double>(*n), "count",
                        fmt::format("process {}: {} running (min_count={})", Quote(wanted), *n, min));
    r.channels["process_count"] = static_cast<double>(*n);
    return r;
  }
};

}  // namespace

bool ProcessMatches(std::string_view image, std::string_view second, std::string_view wanted) {
  if (wanted.empty()) return false;
  return image.find(wanted) != std::string_view::npos || second.find(wanted) != std::string_view::npos;
}

std::unique_ptr<sensor::Plugin> New() { return std::make_unique<Plugin>(); }

}  // namespace bc::plugins::process
