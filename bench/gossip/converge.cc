// Convergence time of a gossip cluster on loopback.
//
// Starts N nodes (20 by default) on 127.0.0.1, all seeded with node 0 only,
// and measures the time until every node lists the N-1 others as live (given
// up after 100 announce cycles). Then, for 40 more cycles, it samples how
// many of the others each node lists as live ("coverage"). Repeats for each
// scenario (announce interval : dead time-out) and prints the median,
// minimum and maximum time in milliseconds and in announce cycles, the
// datagrams merged per node per cycle, and the mean and lowest coverage.
//
//   bench_gossip_converge [nodes] [trials] [interval_ms:dead_ms...]
//   bench_gossip_converge 20 5 50:30000 200:30000 50:300
//
// The last default scenario keeps the default ratio of the dead time-out to
// the interval (30 s to 5 s) at a hundredth of the time.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "gossip/gossip.h"
#include "gossip/testing.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::atomic<int> g_listening{0};

void CountingSink(std::string_view line) {
  if (line.find("gossip: listening") != std::string_view::npos) g_listening.fetch_add(1);
}

struct Trial {
  double ms = 0;
  double datagrams_per_node_cycle = 0;
  bool converged = false;
  double coverage_mean = 0;  // fraction of the others listed live
  double coverage_min = 1;
};

double Coverage(const bc::gossip::Gossip& g, size_t n) {
  return static_cast<double>(g.Peers().size()) / static_cast<double>(n - 1);
}

Trial RunOnce(size_t n, std::chrono::milliseconds interval, std::chrono::milliseconds dead) {
  auto ports = bc::gossip::testing::FreePorts(n);
  auto addr = [&](size_t i) { return "127.0.0.1:" + std::to_string(ports[i]); };
  auto [ctx, cancel] = bc::WithCancel(bc::Context::Background());
  std::vector<std::unique_ptr<bc::gossip::Gossip>> nodes;
  for (size_t i = 0; i < n; ++i) {
    bc::gossip::Config cfg{.node_id = "node-" + std::to_string(i), .addr = addr(i),
                           .role = i == 0 ? "control" : "sensor", .gossip_interval = interval,
                           .dead_timeout = dead};
    if (i != 0) cfg.seeds = {addr(0)};
    nodes.push_back(bc::gossip::New(std::move(cfg)));
  }
  g_listening = 0;
  std::vector<std::thread> threads;
  for (auto& g : nodes) threads.emplace_back([&g, c = ctx] { (void)g->Start(c); });
  while (g_listening.load() < static_cast<int>(n)) std::this_thread::sleep_for(100us);

  Trial t;
  auto start = Clock::now();
  auto limit = start + interval * 100;
  while (Clock::now() < limit) {
    bool all = std::all_of(nodes.begin(), nodes.end(),
                           [&](auto& g) { return g->Peers().size() == n - 1; });
    if (all) {
      t.converged = true;
      break;
    }
    std::this_thread::sleep_for(200us);
  }
  auto elapsed = Clock::now() - start;
  t.ms = std::chrono::duration<double, std::milli>(elapsed).count();
  uint64_t merged = 0;
  for (auto& g : nodes) merged += g->GetCounters().merged;
  double cycles = t.ms / static_cast<double>(interval.count());
  t.datagrams_per_node_cycle = cycles > 0 ? static_cast<double>(merged) / n / cycles : 0;

  auto steady_end = Clock::now() + interval * 40;
  double sum = 0;
  size_t samples = 0;
  while (Clock::now() < steady_end) {
    for (auto& g : nodes) {
      double c = Coverage(*g, n);
      sum += c;
      t.coverage_min = std::min(t.coverage_min, c);
      ++samples;
    }
    std::this_thread::sleep_for(interval / 4);
  }
  t.coverage_mean = samples ? sum / static_cast<double>(samples) : 0;
  cancel();
  for (auto& th : threads) th.join();
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20;
  int trials = argc > 2 ? std::atoi(argv[2]) : 5;
  struct Scenario {
    int interval_ms, dead_ms;
  };
  std::vector<Scenario> scenarios;
  for (int i = 3; i < argc; ++i) {
    Scenario sc{};
    if (std::sscanf(argv[i], "%d:%d", &sc.interval_ms, &sc.dead_ms) != 2 || sc.interval_ms <= 0 ||
        sc.dead_ms <= 0) {
      std::fprintf(stderr, "bad scenario %s (want interval_ms:dead_ms)\n", argv[i]);
      return 2;
    }
    scenarios.push_back(sc);
  }
  if (scenarios.empty()) scenarios = {{50, 30000}, {200, 30000}, {50, 300}};
  if (n < 2 || trials < 1) {
    std::fprintf(stderr, "usage: %s [nodes>=2] [trials>=1] [interval_ms:dead_ms...]\n", argv[0]);
    return 2;
  }
  bc::SetLogSink(&CountingSink);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  std::printf("gossip convergence: %zu nodes on loopback, one seed, %d trials per scenario\n", n,
              trials);
  std::printf("%-14s %10s %10s %10s %8s %10s %14s %14s\n", "interval:dead", "median ms",
              "min ms", "max ms", "cycles", "dgram/n/c", "coverage mean", "coverage min");
  for (const auto& sc : scenarios) {
    std::vector<Trial> runs;
    int failed = 0;
    double cov_mean = 0, cov_min = 1;
    for (int i = 0; i < trials; ++i) {
      Trial t = RunOnce(n, std::chrono::milliseconds(sc.interval_ms),
                        std::chrono::milliseconds(sc.dead_ms));
      if (!t.converged) ++failed;
      cov_mean += t.coverage_mean / trials;
      cov_min = std::min(cov_min, t.coverage_min);
      runs.push_back(t);
    }
    std::sort(runs.begin(), runs.end(), [](auto& a, auto& b) { return a.ms < b.ms; });
    const Trial& med = runs[runs.size() / 2];
    std::string label = std::to_string(sc.interval_ms) + ":" + std::to_string(sc.dead_ms);
    std::string note = failed ? " (" + std::to_string(failed) + " never converged)" : "";
    std::printf("%-14s %10.1f %10.1f %10.1f %8.1f %10.2f %13.1f%% %13.1f%%%s\n", label.c_str(),
                med.ms, runs.front().ms, runs.back().ms, med.ms / sc.interval_ms,
                med.datagrams_per_node_cycle, cov_mean * 100, cov_min * 100, note.c_str());
  }
  return 0;
}
