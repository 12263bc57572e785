// Benchmark of one fan-out read: GET /api/farm/devices through the built
// farm program over `servers` (10) stand-in control servers on loopback of
// `devices` (10,000) device records each, every answer held back `delay_ms`
// (0) to stand for the server's own work.
//
// Per round (5): the slowest server's own answer time (all servers asked at
// once, directly) and the farm's answer time, and the farm's share on top.
// Then the farm's resident memory at idle, its peak, and a second after the
// last request. Goal: the farm adds under 20 % to the slowest server's
// time, and its memory returns to idle after the request.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "control/testing/http_client.h"
#include "farm/merge.h"
#include "farm/testing/fake_control.h"

namespace {

using bc::control::testing::Fetch;
using bc::farm::testing::FakeControl;
using bc::farm::testing::FreePort;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A device record much like the control server's own.
std::string Devices(int server, int n) {
  std::string out = "[";
  char buf[768];
  for (int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf,
                  R"(%s{"id":"%08x-0000-4000-8000-%012d","tenant_id":"5b7e1c1e-9f0a-4c55-8d2b-0000000000f1",)"
                  R"("name":"device-%d-%d","address":"10.%d.%d.%d","device_type":"switch","group_id":null,)"
                  R"("status":"up","config":{"snmp_community":"public","port":161},"latitude":52.52,)"
                  R"("longitude":13.405,"created_at":"2026-12-01T10:00:00Z","updated_at":"2026-12-16T10:00:00Z"})",
                  i ? "," : "", server, i, server, i, server, (i >> 8) & 255, i & 255);
    out += buf;
  }
  return out + "]";
}

// "VmRSS" or "VmHWM" of a process in MiB.
double MemMiB(pid_t pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::strlen(field) + 1) / 1024.0;
  }
  return -1;
}


// CPU time (user + system) a process has used, in milliseconds.
double CpuMs(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::atof(field.c_str());
  }
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  const int servers = argc > 1 ? std::atoi(argv[1]) : 10;
  const int devices = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int delay_ms = argc > 3 ? std::atoi(argv[3]) : 0;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 5;
  const std::string tenant = "5b7e1c1e-9f0a-4c55-8d2b-0000000000f1";

  std::vector<std::string> bodies;
  for (int s = 0; s < servers; ++s) bodies.push_back(Devices(s, devices));
  std::vector<std::unique_ptr<FakeControl>> fakes;
  for (int s = 0; s < servers; ++s) {
    const std::string* body = &bodies[s];
    fakes.push_back(std::make_unique<FakeControl>([body, delay_ms](const FakeControl::Seen& seen,
                                                                 bc::control::Response& res) {
      if (seen.target == "/health") return res.JSONText(200, R"({"status":"ok"})");
      if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      res.JSONText(200, *body);
    }));
  }
  // What delivering a reply of the merged size costs by itself: one
  // server answering every record at once.
  std::string all = "[";
  for (const auto& b : bodies) {
    if (all.size() > 1) all += ",";
    all += b.substr(1, b.size() - 2);
  }
  all += "]";
  FakeControl whole([&all](const FakeControl::Seen&, bc::control::Response& res) { res.JSONText(200, all); });
  nlohmann::json cfg = {{"nodes", nlohmann::json::array()}};
  for (int s = 0; s < servers; ++s) {
    cfg["nodes"].push_back({{"id", "ctl-" + std::to_string(s)}, {"name", "Control"}, {"url", fakes[s]->URL()}});
  }
  const std::string cfg_path = "/tmp/farm-bench-" + std::to_string(::getpid()) + ".json";
  std::ofstream(cfg_path) << cfg.dump();
  const uint16_t port = FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> args = {BC_FARM_BINARY, "-config", cfg_path, "-addr", addr, "-timeout", "60s"};
  std::vector<char*> argv_c;
  for (auto& a : args) argv_c.push_back(a.data());
  argv_c.push_back(nullptr);
  char path_env[] = "PATH=/usr/bin:/bin";
  char* envp[] = {path_env, nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, BC_FARM_BINARY, nullptr, nullptr, argv_c.data(), envp) != 0) {
    std::fprintf(stderr, "cannot start %s\n", BC_FARM_BINARY);
    return 1;
  }
  for (int i = 0; i < 600 && Fetch(port, "GET", "/farm/health").status != 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const double idle = MemMiB(pid, "VmRSS:");
  std::printf("farm fan-out: %d servers x %d devices (%.1f MiB per answer), server delay %d ms\n", servers,
              devices, bodies[0].size() / 1048576.0, delay_ms);

  const bc::control::testing::Headers h = {{"X-Tenant-ID", tenant}};
  std::vector<double> overheads;
  for (int r = 0; r <= rounds; ++r) {
    // The servers' own time: all asked at once, as the farm does.
    std::vector<double> own(servers);
    std::vector<std::thread> ts;
    for (int s = 0; s < servers; ++s) {
      ts.emplace_back([&, s] {
        auto t0 = Clock::now();
        auto rep = Fetch(fakes[s]->port(), "GET", "/api/devices", h, "", std::chrono::seconds(120));
        own[s] = rep.status == 200 ? Ms(Clock::now() - t0) : -1;
      });
    }
    for (auto& t : ts) t.join();
    const double slowest = *std::max_element(own.begin(), own.end());

    const double cpu0 = CpuMs(pid);
    auto t0 = Clock::now();
    auto rep = Fetch(port, "GET", "/api/farm/devices", h, "", std::chrono::seconds(120));
    const double farm = Ms(Clock::now() - t0);
    const double cpu = CpuMs(pid) - cpu0;
    t0 = Clock::now();
    (void)Fetch(whole.port(), "GET", "/api/devices", h, "", std::chrono::seconds(120));
    const double straight = Ms(Clock::now() - t0);
    size_t got = 0;
    if (rep.status == 200) got = nlohmann::json::parse(rep.body)["devices"].size();
    if (got != size_t(servers) * devices) {
      std::fprintf(stderr, "round %d: status %d, %zu records\n", r, rep.status, got);
      ::kill(pid, SIGKILL);
      return 1;
    }
    if (r == 0) continue;  // warm-up
    const double over = (farm / slowest - 1) * 100;
    overheads.push_back(over);
    std::printf("round %d: slowest server %.1f ms, farm %.1f ms (+%.0f %%, farm CPU %.0f ms), %.1f MiB "
                "answer; the same answer from one server %.1f ms\n",
                r, slowest, farm, over, cpu, rep.body.size() / 1048576.0, straight);
  }
  // The merge alone, in this process, over the same answers.
  std::vector<bc::farm::FanoutResult> results;
  for (int s = 0; s < servers; ++s) results.push_back({"ctl-" + std::to_string(s), bodies[s], std::nullopt});
  // Counted in this thread's CPU time, which a loaded machine does not
  // stretch.
  auto thread_cpu_ms = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
  };
  std::vector<double> merges;
  for (int r = 0; r < rounds; ++r) {
    double t0 = thread_cpu_ms();
    auto merged = bc::farm::AggregateArrays(results, false, "{\"devices\":");
    merges.push_back(thread_cpu_ms() - t0);
  }
  std::sort(merges.begin(), merges.end());
  std::printf("merge alone (scan, stamp, join), CPU: median %.1f ms\n", merges[merges.size() / 2]);
  std::sort(overheads.begin(), overheads.end());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf("median farm share: +%.0f %%\n", overheads[overheads.size() / 2]);
  std::printf("farm memory: idle %.1f MiB, peak %.1f MiB, after %.1f MiB\n", idle, MemMiB(pid, "VmHWM:"),
              MemMiB(pid, "VmRSS:"));
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::remove(cfg_path.c_str());
  return 0;
}
