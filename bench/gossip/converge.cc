// Convergence time of a gossip cluster on loopback.
//
// Starts N nodes (20 by default) on 127.0.0.1, all seeded with node 0 only,
// and measures the time until every node lists the N-1 others as live; then
// stops them all. Repeats for each announce interval and prints the median,
// minimum and maximum in milliseconds and in announce cycles, and the number
// of datagrams merged per node per cycle until convergence.
//
//   bench_gossip_converge [nodes] [trials] [interval_ms...]
//   bench_gossip_converge 20 5 50 200
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::atomic<int> g_listening{0};

void CountingSink(std::string_view line) {
  if (line.find("gossip: listening") != std::string_view::npos) g_listening.fetch_add(1);
}

std::vector<uint16_t> FreePorts(size_t n) {
  std::vector<int> fds;
  std::vector<uint16_t> ports;
  for (size_t i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ports.push_back(ntohs(sa.sin_port));
    fds.push_back(fd);
  }
  for (int fd : fds) ::close(fd);
  return ports;
}

struct Trial {
  double ms = 0;
  double datagrams_per_node_cycle = 0;
  bool converged = false;
};

Trial RunOnce(size_t n, std::chrono::milliseconds interval) {
  auto ports = FreePorts(n);
  auto addr = [&](size_t i) { return "127.0.0.1:" + std::to_string(ports[i]); };
  auto [ctx, cancel] = bc::WithCancel(bc::Context::Background());
  std::vector<std::unique_ptr<bc::gossip::Gossip>> nodes;
  for (size_t i = 0; i < n; ++i) {
    bc::gossip::Config cfg{.node_id = "node-" + std::to_string(i), .addr = addr(i),
                           .role = i == 0 ? "control" : "sensor", .gossip_interval = interval};
    if (i != 0) cfg.seeds = {addr(0)};
    nodes.push_back(bc::gossip::New(std::move(cfg)));
  }
  g_listening = 0;
  std::vector<std::thread> threads;
  for (auto& g : nodes) threads.emplace_back([&g, c = ctx] { (void)g->Start(c); });
  while (g_listening.load() < static_cast<int>(n)) std::this_thread::sleep_for(100us);

  Trial t;
  auto start = Clock::now();
  auto limit = start + interval * 200;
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
  cancel();
  for (auto& th : threads) th.join();
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20;
  int trials = argc > 2 ? std::atoi(argv[2]) : 5;
  std::vector<int> intervals;
  for (int i = 3; i < argc; ++i) intervals.push_back(std::atoi(argv[i]));
  if (intervals.empty()) intervals = {50, 200};
  if (n < 2 || trials < 1) {
    std::fprintf(stderr, "usage: %s [nodes>=2] [trials>=1] [interval_ms...]\n", argv[0]);
    return 2;
  }
  bc::SetLogSink(&CountingSink);

  std::printf("gossip convergence: %zu nodes on loopback, one seed, %d trials per interval\n", n,
              trials);
  std::printf("%-12s %12s %12s %12s %14s %18s\n", "interval", "median ms", "min ms", "max ms",
              "median cycles", "datagrams/node/cyc");
  for (int iv : intervals) {
    std::vector<Trial> runs;
    int failed = 0;
    for (int i = 0; i < trials; ++i) {
      Trial t = RunOnce(n, std::chrono::milliseconds(iv));
      if (!t.converged) ++failed;
      runs.push_back(t);
    }
    std::sort(runs.begin(), runs.end(), [](auto& a, auto& b) { return a.ms < b.ms; });
    const Trial& med = runs[runs.size() / 2];
    std::printf("%-12s %12.1f %12.1f %12.1f %14.1f %18.2f%s\n",
                (std::to_string(iv) + "ms").c_str(), med.ms, runs.front().ms, runs.back().ms,
                med.ms / iv, med.datagrams_per_node_cycle,
                failed ? (" (" + std::to_string(failed) + " did not converge)").c_str() : "");
  }
  return 0;
}
