// Wall time of whole scans in the namespaces of scripts/netns-discovery: a
// /24 where every address is silent, one where every address answers the
// echo only, one where every address answers the echo and SNMP, and a /16
// where every address is silent. Each figure gives the scan's time against
// the probe time-out (a silent address costs one time-out, so the ratio shows
// how many addresses were probed one after another), the hosts found, the
// CPU time and the process's peak resident memory.
//
//   bench_discovery [timeout-ms] [skip16]
// Needs root and BRINDLECOT_TEST_DISCOVERY_NETNS (bench/discovery/run.sh
// sets both up).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "discovery/scanner.h"
#include "discovery/testing/netns.h"

using namespace bc;
using namespace bc::discovery;

namespace {

double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long PeakRssMb() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

void Run(const char* what, const std::string& network, int workers,
         std::chrono::milliseconds timeout) {
  StatusOr<std::vector<DiscoveredDevice>> found = Fail(Error::New("not run"));
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  auto st = testing::RunInNamespace("scan", [&] {
    found = Scanner(ScanConfig{network, timeout, workers, "public"}).Scan(Context::Background());
  });
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!st || !found) {
    std::printf("%-22s %-16s error: %s\n", what, network.c_str(),
                (!st ? st.error() : found.error()).Message().c_str());
    return;
  }
  std::printf("%-22s %-16s workers %5d  timeout %5lld ms  hosts %5zu  %8.2f s  = %6.2f x timeout"
              "  cpu %6.2f s  peak rss %4ld MB\n",
              what, network.c_str(), workers, static_cast<long long>(timeout.count()),
              found->size(), secs, secs * 1000.0 / timeout.count(), CpuSeconds() - cpu0,
              PeakRssMb());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto reason = testing::SkipReason(); !reason.empty()) {
    std::fprintf(stderr, "bench_discovery: %s\n", reason.c_str());
    return 1;
  }
  const std::chrono::milliseconds timeout(argc > 1 ? std::atoi(argv[1]) : 2000);
  const bool skip16 = argc > 2 && std::string(argv[2]) == "skip16";
  Run("/24 silent", "198.18.10.0/24", 256, timeout);
  Run("/24 silent", "198.18.10.0/24", kDefaultWorkers, timeout);
  Run("/24 echo only", "198.18.11.0/24", 256, timeout);
  Run("/24 echo only", "198.18.11.0/24", kDefaultWorkers, timeout);
  Run("/24 echo and SNMP", "198.18.12.0/24", 256, timeout);
  Run("/24 echo and SNMP", "198.18.12.0/24", kDefaultWorkers, timeout);
  if (!skip16) Run("/16 silent", "198.19.0.0/16", kMaxWorkers, timeout);
  return 0;
}
