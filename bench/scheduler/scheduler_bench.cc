// Benchmark of the check scheduler: N checks of a cheap plugin at a short
// interval, run for a while on the production event loop and worker pool.
//
// Scenarios: a no-op plugin with 1,000 and 10,000 checks every second, and
// the TCP check against a listener on 127.0.0.1 with 1,000 checks every
// second and 10,000 checks every 10 seconds (both 1,000 connects a second,
// which keeps the client ports in TIME_WAIT within the local range).
//
// Each scenario is measured for the given time, or three of its intervals
// if that is longer. Each scenario runs in a child process of its own so that peak memory is
// its own. Printed per scenario: runs per second, CPU seconds per 1,000
// runs (user + system of the whole process), peak resident memory, threads,
// and start-time jitter: how late each run started against its check's own
// tick grid (the grid set by the check's first run), as p50, p99 and max.
//
//   bench_scheduler [seconds-measured]      (default 10)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "base/log.h"
#include "common/run_starts.h"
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

// The no-op checks carry their index as their target.
size_t IndexOf(const std::string& target) {
  return static_cast<size_t>(std::strtoull(target.c_str(), nullptr, 10));
}

// A plugin that returns at once.
class Noop final : public sensor::Plugin {
 public:
  StatusOr<sensor::Result> Check(const Context&, const std::string& target,
                                 const sensor::Params&) override {
    g_starts->Note(IndexOf(target));
    sensor::Result r;
    r.value = 1;
    r.unit = "ms";
    r.status = "ok";
    r.message = "noop";
    return r;
  }
  std::string Name() const override { return "bench-noop"; }
};

// The TCP check, with the start of each run noted.
class TimedTCP final : public sensor::Plugin {
 public:
  StatusOr<sensor::Result> Check(const Context& ctx, const std::string& target,
                                 const sensor::Params& params) override {
    g_starts->Note(std::strtoull(params.at("i").c_str(), nullptr, 10));
    return tcp_->Check(ctx, target, params);
  }
  std::string Name() const override { return "bench-tcp"; }
  bool RunsOnFibers() const override { return tcp_->RunsOnFibers(); }

 private:
  std::unique_ptr<sensor::Plugin> tcp_ = plugins::tcp::New();
};


int DevNull = -1;
void Discard(std::string_view line) {
  // The agent writes every result line; keep that cost, drop the output.
  [[maybe_unused]] auto n = ::write(DevNull, line.data(), line.size());
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec / 1e6;
}

int Threads() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}


struct Scenario {
  const char* plugin;
  int checks;
  std::chrono::seconds interval;
};

void RunScenario(const Scenario& sc, std::chrono::seconds measured) {
  DevNull = ::open("/dev/null", O_WRONLY);
  SetLogSink(&Discard);
  Starts starts(sc.checks);
  g_starts = &starts;
  sensor::Register(std::make_unique<Noop>());
  sensor::Register(std::make_unique<TimedTCP>());
  std::unique_ptr<Listener> listener;
  if (std::string(sc.plugin) == "bench-tcp") listener = std::make_unique<Listener>();

  std::atomic<uint64_t> delivered{0};
  sensor::Scheduler s(nullptr, 60s);
  s.SetSink([&](const Context&, const sensor::PointList& pts) {
    delivered += pts.size();
    return Ok();
  });
  for (int i = 0; i < sc.checks; ++i) {
    sensor::CheckConfig c;
    c.sensor_id = "sensor-" + std::to_string(i);
    c.plugin = sc.plugin;
    c.interval = sc.interval;
    if (listener) {
      c.target = "127.0.0.1";
      c.params = {{"port", std::to_string(listener->port())}, {"i", std::to_string(i)}};
    } else {
      c.target = std::to_string(i);
    }
    s.Register(c);
  }
  s.Start(Context::Background());
  // Warm-up: one whole interval, so every check has had its first run.
  std::this_thread::sleep_for(sc.interval + 200ms);
  starts.recording = true;
  const auto cpu0 = CpuSeconds();
  const auto runs0 = s.Stats().finished;
  const auto t0 = Clock::now();
  // At least three intervals, so that every check has runs to compare.
  std::this_thread::sleep_for(std::max<std::chrono::nanoseconds>(measured, 3 * sc.interval));
  const auto runs1 = s.Stats().finished;
  const auto cpu1 = CpuSeconds();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  starts.recording = false;
  const int threads = Threads();
  s.Stop();

  // Lateness of every run against its check's grid (first recorded run).
  std::vector<double> late_ms;
  const double iv_ms = std::chrono::duration<double, std::milli>(sc.interval).count();
  for (auto& slot : starts.slots) {
    if (slot.at.empty()) continue;
    const auto first = slot.at.front();
    for (size_t k = 1; k < slot.at.size(); ++k) {
      double since = std::chrono::duration<double, std::milli>(slot.at[k] - first).count();
      double ticks = std::round(since / iv_ms);
      late_ms.push_back(std::abs(since - ticks * iv_ms));
    }
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const double runs = static_cast<double>(runs1 - runs0);
  std::printf("%-10s %7d %6llds %10.1f %12.4f %10.1f %8d %9.3f %9.3f %9.3f %9llu\n", sc.plugin,
              sc.checks, static_cast<long long>(sc.interval.count()), runs / secs,
              runs > 0 ? (cpu1 - cpu0) / runs * 1000 : 0, ru.ru_maxrss / 1024.0, threads,
              Pct(late_ms, 0.5), Pct(late_ms, 0.99),
              late_ms.empty() ? 0 : *std::max_element(late_ms.begin(), late_ms.end()),
              static_cast<unsigned long long>(s.Stats().abandoned));
  std::fflush(stdout);
}

}  // namespace
}  // namespace bc

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  const std::chrono::seconds measured(argc > 1 ? std::atoi(argv[1]) : 10);
  const bc::Scenario scenarios[] = {
      {"bench-noop", 1000, 1s},
      {"bench-noop", 10000, 1s},
      {"bench-tcp", 1000, 1s},
      {"bench-tcp", 10000, 10s},
  };
  std::printf(
      "scheduler benchmark: %llds measured per scenario after one interval of warm-up; "
      "%d CPUs\n",
      static_cast<long long>(measured.count()),
      static_cast<int>(std::thread::hardware_concurrency()));
  std::printf("%-10s %7s %7s %10s %12s %10s %8s %9s %9s %9s %9s\n", "plugin", "checks", "every",
              "runs/s", "cpu-s/1000", "peak-MiB", "threads", "late-p50", "late-p99", "late-max",
              "given-up");
  std::printf("%-10s %7s %7s %10s %12s %10s %8s %9s %9s %9s %9s\n", "", "", "", "", "runs", "", "",
              "ms", "ms", "ms", "");
  std::fflush(stdout);
  for (const auto& sc : scenarios) {
    pid_t pid = fork();
    if (pid == 0) {
      bc::RunScenario(sc, measured);
      std::_Exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      std::printf("%s %d: scenario failed (status %d)\n", sc.plugin, sc.checks, st);
    }
  }
  return 0;
}
