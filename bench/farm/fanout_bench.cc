// Benchmark of one fan-out read: GET /api/farm/devices through the farm
// program over stand-in control servers on loopback whose answers together
// make a merged reply of about 70 MiB, once over 3 servers and once over 10
// (device records much like the control server's own; every answer may be
// held back `--delay-ms` to stand for the server's own work).
//
// Per round: the slowest server's own answer time (all servers asked at
// once, directly), the farm's answer time and CPU time, and one direct read
// of a reply of the merged size from a single server. Per configuration:
// the farm's own CPU time per merged MiB, the merged read against the
// direct read (goal: at most 1.3 times as long), the farm's share on top of
// the slowest server, and the farm's resident memory at idle, at its peak
// and a second after the last request (goal: back to idle).
//
// The farm program is the one built beside this benchmark, or the one
// named by BC_FARM_BINARY. With BC_FARM_BASELINE naming another build (an
// older one), both run over the same servers and take turns read by read,
// so that a shared machine's load falls on both alike, and the CPU time per
// merged MiB of the first is printed against the baseline's (goal: at most
// half). Each reply, and each server's own answer, is read whole by a
// plain socket reader into memory set aside beforehand, so the reader costs
// the same for the farm, the servers and the direct read.
//
// Usage: farm_fanout_bench [--servers 3,10] [--mib 70] [--delay-ms 0] [--rounds 5]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "farm/merge.h"
#include "farm/server.h"
#include "farm_bench.h"

namespace {

using namespace bc::farm::bench;
using bc::farm::testing::FakeControl;
using bc::farm::testing::FreePort;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double MiB(size_t bytes) { return bytes / 1048576.0; }

// Device records much like the control server's own, as a JSON array, or
// without the brackets and each record closed with `stamp` in place of its
// brace (",\"node_id\":...}": the record as the farm passes it on).
std::string Devices(int server, int n, const std::string& stamp = "") {
  std::string out = stamp.empty() ? "[" : "";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    AppendDevice(out, server, i);
    out += stamp.empty() ? "}" : stamp;
  }
  return stamp.empty() ? out + "]" : out;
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

// A GET on a fresh connection whose reply, with a Content-Length, is read
// whole into `into` (room set aside by the caller, reused from read to
// read); the status, or 0 when the exchange failed, the body, and when the
// first byte of the reply came.
int Get(uint16_t port, const std::string& target, std::string& into, std::string_view& body,
        Clock::time_point& first_byte) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tenant-ID: " + kTenant +
                    "\r\nConnection: close\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    size_t got = 0, want = std::string::npos, body_at = 0;
    while (got < want) {
      if (got == into.size()) into.resize(into.size() * 2);
      ssize_t n = ::recv(fd, into.data() + got, into.size() - got, 0);
      if (n <= 0) break;
      if (got == 0) first_byte = Clock::now();
      got += static_cast<size_t>(n);
      if (want == std::string::npos) {
        std::string_view seen(into.data(), got);
        size_t end = seen.find("\r\n\r\n");
        if (end == std::string_view::npos) continue;
        std::string head(seen.substr(0, end));
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t cl = head.find("\r\ncontent-length:");
        if (cl == std::string::npos) break;
        body_at = end + 4;
        want = body_at + std::strtoull(head.c_str() + cl + 17, nullptr, 10);
        if (want > into.size()) into.resize(want);
        status = std::atoi(head.c_str() + 9);
      }
    }
    if (got == want) {
      body = std::string_view(into.data() + body_at, want - body_at);
    } else {
      status = 0;
    }
  }
  ::close(fd);
  return status;
}

// Occurrences of `needle` in `hay`.
size_t Count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

// One farm program under test, and what its reads took.
struct Farm {
  std::string binary;
  pid_t pid = 0;
  uint16_t port = 0;
  double idle = 0, peak = 0, after = 0;  // resident memory, MiB
  std::vector<double> ms, first_ms;      // per read: the whole reply, its first byte
  double cpu = 0, mib = 0;               // summed over the reads
};

bool StartFarm(Farm& f, const std::string& cfg_path) {
  f.port = FreePort();
  f.pid = bc::farm::bench::StartFarm(f.binary, cfg_path, f.port, "60s");
  if (f.pid == 0) return false;
  f.idle = MemMiB(f.pid, "VmRSS:");
  return true;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One configuration: `servers` stand-ins answering `mib` MiB in all, read
// through each farm in turn, round by round, with one direct read of the
// same size after them.
bool Run(std::vector<Farm>& farms, int servers, double mib, int delay_ms, int rounds) {
  // Records of about 355 bytes: as many per server as make `mib` in all.
  const int devices = static_cast<int>(mib * 1048576 / 355 / servers) + 1;
  std::vector<std::string> bodies;
  for (int s = 0; s < servers; ++s) bodies.push_back(Devices(s, devices));
  std::vector<std::unique_ptr<FakeControl>> fakes;
  for (int s = 0; s < servers; ++s) {
    const std::string* body = &bodies[s];
    fakes.push_back(std::make_unique<FakeControl>([body, delay_ms](const FakeControl::Seen& seen,
                                                                 bc::http::Response& res) {
      if (seen.target == "/health") return res.JSONText(200, R"({"status":"ok"})");
      if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      res.JSONText(200, *body);
    }));
  }
  // What delivering a reply of the merged size costs by itself: one
  // server answering the farm's very reply.
  std::string all = "{\"devices\":[";
  for (int s = 0; s < servers; ++s) {
    if (s > 0) all += ",";
    all += Devices(s, devices, ",\"node_id\":\"ctl-" + std::to_string(s) + "\"}");
  }
  all += "]}";
  FakeControl whole([&all](const FakeControl::Seen&, bc::http::Response& res) { res.JSONText(200, all); });

  nlohmann::json cfg = {{"nodes", nlohmann::json::array()}};
  for (int s = 0; s < servers; ++s) {
    cfg["nodes"].push_back({{"id", "ctl-" + std::to_string(s)}, {"name", "Control"}, {"url", fakes[s]->URL()}});
  }
  const std::string cfg_path = "/tmp/farm-bench-" + std::to_string(::getpid()) + ".json";
  std::ofstream(cfg_path) << cfg.dump();
  bool ok = true;
  for (auto& f : farms) {
    f = Farm{f.binary};
    ok = ok && StartFarm(f, cfg_path);
  }
  std::printf("\n%d servers x %d devices (%.1f MiB per answer, %.1f MiB merged), server delay %d ms\n", servers,
              devices, MiB(bodies[0].size()), MiB(all.size()), delay_ms);

  // Room for the largest reply, touched once, reused by every read.
  std::string reply(all.size() + (size_t{1} << 20), '\0');
  std::vector<double> direct_ms, slowest_ms;
  // The same for each server's own answer, read by the same reader.
  std::vector<std::string> answers;
  for (int s = 0; s < servers; ++s) answers.emplace_back(bodies[s].size() + (size_t{1} << 20), '\0');
  for (int r = 0; r <= rounds && ok; ++r) {
    // The servers' own time: all asked at once, as the farm does.
    std::vector<double> own(servers);
    std::vector<std::thread> ts;
    for (int s = 0; s < servers; ++s) {
      ts.emplace_back([&, s] {
        std::string_view body;
        Clock::time_point first_byte;
        auto t0 = Clock::now();
        const int status = Get(fakes[s]->port(), "/api/devices", answers[s], body, first_byte);
        own[s] = status == 200 && body == bodies[s] ? Ms(Clock::now() - t0) : -1;
      });
    }
    for (auto& t : ts) t.join();
    const double slowest = *std::max_element(own.begin(), own.end());
    std::string line;
    // With a baseline the farms take turns, first one, then the other
    // first: a read costs a little less right after the same farm's
    // previous one, and the first read after the servers' own differs.
    std::vector<size_t> turns = {0};
    if (farms.size() > 1) turns = r % 2 ? std::vector<size_t>{0, 1} : std::vector<size_t>{1, 0};
    for (size_t turn : turns) {
      Farm& f = farms[turn];
      std::string_view body;
      Clock::time_point first_byte;
      const double cpu0 = CpuMs(f.pid);
      auto t0 = Clock::now();
      int status = Get(f.port, "/api/farm/devices", reply, body, first_byte);
      const double ms = Ms(Clock::now() - t0);
      const double cpu = CpuMs(f.pid) - cpu0;
      // The servers answer at once, in no fixed order: the reply has every
      // server's records in some order of the servers.
      if (status != 200 || body.size() != all.size() || !body.starts_with("{\"devices\":[") ||
          Count(body, "\"node_id\":") != size_t(servers) * devices) {
        std::fprintf(stderr, "round %d, %s: status %d, %zu bytes\n", r, f.binary.c_str(), status, body.size());
        ok = false;
        break;
      }
      if (r == 0) continue;  // warm-up
      f.ms.push_back(ms);
      f.first_ms.push_back(Ms(first_byte - t0));
      f.cpu += cpu;
      f.mib += MiB(body.size());
      char buf[160];
      std::snprintf(buf, sizeof buf, "%s%s %.1f ms (first byte %.1f ms, CPU %.0f ms)", line.empty() ? "" : "; ",
                    &f == &farms[0] ? "farm" : "baseline", ms, f.first_ms.back(), cpu);
      line += buf;
    }
    if (!ok) break;
    std::string_view body;
    Clock::time_point first_byte;
    auto t0 = Clock::now();
    int status = Get(whole.port(), "/api/devices", reply, body, first_byte);
    const double direct = Ms(Clock::now() - t0);
    if (status != 200 || body != all) {
      std::fprintf(stderr, "round %d: direct read status %d\n", r, status);
      ok = false;
      break;
    }
    if (r == 0) continue;
    direct_ms.push_back(direct);
    slowest_ms.push_back(slowest);
    std::printf("round %d: slowest server %.1f ms; %s; one server with the whole reply %.1f ms (first byte %.1f ms)\n",
                r, slowest, line.c_str(), direct, Ms(first_byte - t0));
  }
  // The farm keeps its answers' room for the next read until it has been
  // quiet for a while.
  std::this_thread::sleep_for(bc::farm::Server::kKeptAnswerQuiet + std::chrono::seconds(1));
  for (auto& f : farms) {
    f.peak = MemMiB(f.pid, "VmHWM:");
    f.after = MemMiB(f.pid, "VmRSS:");
    ::kill(f.pid, SIGTERM);
    ::waitpid(f.pid, nullptr, 0);
  }
  std::remove(cfg_path.c_str());
  if (!ok) return false;

  for (size_t k = 0; k < farms.size(); ++k) {
    const Farm& f = farms[k];
    std::printf("%s: CPU %.2f ms per merged MiB; merged read %.2fx one direct read of the same size (goal at most "
                "1.3x); %+.0f %% over the slowest server; memory idle %.1f MiB, peak %.1f MiB, after %.1f MiB\n",
                k == 0 ? "farm" : "baseline farm", f.cpu / f.mib, Median(f.ms) / Median(direct_ms),
                (Median(f.ms) / Median(slowest_ms) - 1) * 100, f.idle, f.peak, f.after);
  }
  if (farms.size() > 1) {
    std::printf("farm CPU per merged MiB against the baseline farm: %.2fx (goal at most 0.5x)\n",
                (farms[0].cpu / farms[0].mib) / (farms[1].cpu / farms[1].mib));
  }

  // The merge alone, in this process, over the same answers; counted in
  // this thread's CPU time, which a loaded machine does not stretch.
  std::vector<bc::farm::FanoutResult> results;
  for (int s = 0; s < servers; ++s) results.push_back({"ctl-" + std::to_string(s), bodies[s], std::nullopt});
  auto thread_cpu_ms = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
  };
  std::vector<double> merges;
  for (int r = 0; r < rounds; ++r) {
    double c0 = thread_cpu_ms();
    auto merged = bc::farm::AggregateArrays(results, false, "{\"devices\":");
    merges.push_back(thread_cpu_ms() - c0);
  }
  std::printf("merge alone (scan, stamp, join into one text), CPU: median %.1f ms\n", Median(merges));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> servers = {3, 10};
  double mib = 70;
  int delay_ms = 0, rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--servers") {
      servers.clear();
      std::stringstream list(value);
      for (std::string item; std::getline(list, item, ',');) servers.push_back(std::atoi(item.c_str()));
    } else if (flag == "--mib") {
      mib = std::atof(value.c_str());
    } else if (flag == "--delay-ms") {
      delay_ms = std::atoi(value.c_str());
    } else if (flag == "--rounds") {
      rounds = std::max(1, std::atoi(value.c_str()));
    } else {
      std::fprintf(stderr, "usage: %s [--servers 3,10] [--mib 70] [--delay-ms 0] [--rounds 5]\n", argv[0]);
      return 2;
    }
  }
  std::vector<Farm> farms(1);
  const char* farm_binary = std::getenv("BC_FARM_BINARY");
  farms[0].binary = farm_binary != nullptr && *farm_binary != '\0' ? farm_binary : BC_FARM_BINARY;
  if (const char* baseline = std::getenv("BC_FARM_BASELINE"); baseline != nullptr && *baseline != '\0') {
    farms.emplace_back().binary = baseline;
  }
  std::printf("farm: %s\n", farms[0].binary.c_str());
  if (farms.size() > 1) std::printf("baseline farm: %s\n", farms[1].binary.c_str());
  for (int n : servers) {
    if (!Run(farms, n, mib, delay_ms, rounds)) return 1;
  }
  return 0;
}
