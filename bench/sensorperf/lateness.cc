// Lateness of answering checks while half of all checks hang: N TCP and
// ping checks at one interval, half of them against addresses that never
// answer (run inside the network namespace of lateness.sh, where those
// addresses lead to a device that drops everything), each with a time-out of
// half the interval. Printed: how late the answering checks' runs start
// against their own tick grid (p50, p99, max), runs per second, threads and
// resident memory at the start and the end of the measurement.
//
//   bench_sensorperf_lateness [checks] [interval-s] [measured-s] [fibers|pool]
//
// "pool" runs every check on the worker pool, as all checks ran before the
// network checks moved to fibers: the figures show what that costs.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "base/log.h"
#include "common/run_starts.h"
#include "sensor/plugins/ping/ping.h"
#include "sensor/plugins/tcp/tcp.h"
#include "sensor/registry.h"
#include "sensor/scheduler.h"

namespace bc {
namespace {

using bench::Listener;
using bench::Pct;
using bench::Starts;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

Starts* g_starts = nullptr;
bool g_fibers = true;

// A network check with the start of each run noted (parameter "i").
class Timed final : public sensor::Plugin {
 public:
  Timed(std::string name, std::unique_ptr<sensor::Plugin> inner)
      : name_(std::move(name)), inner_(std::move(inner)) {}
  StatusOr<sensor::Result> Check(const Context& ctx, const std::string& target,
                                 const sensor::Params& params) override {
    g_starts->Note(std::strtoull(params.at("i").c_str(), nullptr, 10));
    return inner_->Check(ctx, target, params);
  }
  std::string Name() const override { return name_; }
  bool RunsOnFibers() const override { return g_fibers && inner_->RunsOnFibers(); }

 private:
  std::string name_;
  std::unique_ptr<sensor::Plugin> inner_;
};


// A publisher that only counts, as the NATS publisher only queues.
class Counting final : public sensor::PointPublisher {
 public:
  Status PublishBatch(const Context&, const sensor::PointList& points) override {
    for (const auto& p : points) {
      (p.status == "ok" ? ok : other) += 1;
      if (p.status == "ok") continue;
      std::lock_guard lk(mu);
      samples.emplace(p.plugin, p.message);
    }
    return Ok();
  }
  bool OnlyQueues() const override { return true; }
  std::atomic<uint64_t> ok{0}, other{0};
  std::mutex mu;
  std::map<std::string, std::string> samples;  // a failed result per plugin
};

int DevNull = -1;
void Discard(std::string_view line) {
  [[maybe_unused]] auto n = ::write(DevNull, line.data(), line.size());
}

long StatusField(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string key;
  long v = 0;
  while (in >> key) {
    if (key == name) {
      in >> v;
      return v;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}


// True inside the namespace of lateness.sh: loopback and the dummy device
// and nothing else, so the addresses that never answer lead nowhere.
bool InIsolatedNamespace() {
  std::ifstream dev("/proc/net/dev");
  std::string line;
  std::vector<std::string> names;
  while (std::getline(dev, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names == std::vector<std::string>{"bh0", "lo"};
}

int Run(int argc, char** argv) {
  if (!InIsolatedNamespace()) {
    std::fprintf(stderr,
                 "bench: run through bench/sensorperf/lateness.sh: the checks that never answer "
                 "need its isolated network namespace\n");
    return 2;
  }
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  const auto interval = std::chrono::seconds(argc > 2 ? std::atoi(argv[2]) : 10);
  const auto measured = std::chrono::seconds(argc > 3 ? std::atoi(argv[3]) : 60);
  g_fibers = !(argc > 4 && std::string(argv[4]) == "pool");
  DevNull = ::open("/dev/null", O_WRONLY);
  SetLogSink(&Discard);
  Starts starts(n);
  g_starts = &starts;
  sensor::Register(std::make_unique<Timed>("late-tcp", plugins::tcp::New()));
  sensor::Register(std::make_unique<Timed>("late-ping", plugins::ping::New()));
  Listener listener;

  Counting pub;
  sensor::Scheduler s(nullptr, 60s);
  s.SetPublisher(&pub);
  const auto timeout = interval / 2;
  const long timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  for (int i = 0; i < n; ++i) {
    // Quarters: answering TCP, answering ping, hanging TCP, hanging ping.
    const int kind = i % 4;
    const bool answers = kind < 2;
    sensor::CheckConfig c;
    c.sensor_id = "lateness-" + std::to_string(i);
    c.plugin = kind % 2 == 0 ? "late-tcp" : "late-ping";
    c.interval = interval;
    c.timeout = timeout;
    c.target = answers ? "127.0.0.1" : "198.18.0." + std::to_string(2 + i % 250);
    c.params = {{"i", std::to_string(i)}, {"timeout_ms", std::to_string(timeout_ms)}};
    if (kind % 2 == 0) c.params["port"] = std::to_string(listener.port());
    else c.params["count"] = "1";
    s.Register(c);
  }
  s.Start(Context::Background());
  std::this_thread::sleep_for(interval + 500ms);  // every first run is behind us
  starts.recording = true;
  const long rss0 = StatusField("VmRSS:"), threads0 = StatusField("Threads:");
  const auto runs0 = s.Stats().finished;
  const auto t0 = Clock::now();
  long rss_max = rss0, threads_max = threads0;
  while (Clock::now() - t0 < measured) {
    std::this_thread::sleep_for(1s);
    rss_max = std::max(rss_max, StatusField("VmRSS:"));
    threads_max = std::max(threads_max, StatusField("Threads:"));
  }
  starts.recording = false;
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto runs = s.Stats().finished - runs0;
  const long rss1 = StatusField("VmRSS:"), threads1 = StatusField("Threads:");
  s.Stop();

  // Lateness of the answering checks against their own grid: the first
  // run recorded sets it, every later run should start a whole number of
  // intervals after it.
  std::vector<double> late_ms;
  size_t answering_runs = 0;
  for (int i = 0; i < n; ++i) {
    if (i % 4 >= 2) continue;
    auto& at = starts.slots[i].at;
    answering_runs += at.size();
    for (size_t k = 1; k < at.size(); ++k) {
      auto ideal = at[0] + static_cast<int64_t>(k) * interval;
      late_ms.push_back(std::chrono::duration<double, std::milli>(at[k] - ideal).count());
    }
  }
  std::printf("mode=%s checks=%d (half never answer) interval=%llds timeout=%llds measured=%.0fs\n",
              g_fibers ? "fibers" : "pool", n, static_cast<long long>(interval.count()),
              static_cast<long long>(timeout.count()), secs);
  std::printf("runs/s %.1f   answering runs %zu (expected about %.0f)\n", runs / secs,
              answering_runs, (n / 2.0) * secs / interval.count());
  std::printf("lateness of answering runs: p50 %.1f ms  p99 %.1f ms  max %.1f ms\n",
              Pct(late_ms, 0.5), Pct(late_ms, 0.99),
              late_ms.empty() ? 0.0 : *std::max_element(late_ms.begin(), late_ms.end()));
  std::printf("threads %ld -> %ld (max %ld)   rss %ld kB -> %ld kB (max %ld kB)\n", threads0,
              threads1, threads_max, rss0, rss1, rss_max);
  std::printf("results: ok %llu, other %llu\n", static_cast<unsigned long long>(pub.ok.load()),
              static_cast<unsigned long long>(pub.other.load()));
  for (const auto& [plugin, message] : pub.samples) {
    std::printf("  a failed %s result: %s\n", plugin.c_str(), message.c_str());
  }
  return 0;
}

}  // namespace
}  // namespace bc

int main(int argc, char** argv) { return bc::Run(argc, argv); }
