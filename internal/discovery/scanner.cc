#include "discovery/scanner.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "discovery/classify.h"
#include "discovery/probe.h"

namespace bc::discovery {

std::optional<DiscoveredDevice> ProbeHost(const Context& ctx, const std::string& ip,
                                          const ScanConfig& cfg) {
  Echo echo = PingHost(ctx, ip, cfg.timeout);
  if (!echo.answered) return std::nullopt;
  DiscoveredDevice d;
  d.ip = ip;
  d.latency_ms = echo.latency_ms;
  d.community = cfg.community;
  d.hostname = ReverseLookup(ctx, ip);
  bool snmp = SnmpInfo(ctx, ip, cfg.community, d);
  d.device_type = FingerprintDevice(d.sys_oid, d.sys_descr);
  d.services = DetectServices(ctx, ip, cfg.timeout, snmp);
  return d;
}

namespace {

// Descriptors one probe holds at most at once (a socket, its context's
// wake-up descriptor, a resolver's socket) and those left to the rest of the
// program.
constexpr rlim_t kFilesPerProbe = 4;
constexpr rlim_t kFilesReserved = 256;

// The number of probe threads the process's descriptor limit allows, raising
// the soft limit towards the hard one when `wanted` needs more.
size_t WorkersWithinFileLimit(size_t wanted) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return wanted;
  std::error_code ec;
  rlim_t open = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++open;
  }
  const rlim_t need = open + kFilesReserved + wanted * kFilesPerProbe;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < need) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max == RLIM_INFINITY ? need : std::min(need, lim.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= need) return wanted;
  const rlim_t spare = lim.rlim_cur > open + kFilesReserved ? lim.rlim_cur - open - kFilesReserved : 0;
  return std::max<size_t>(1, spare / kFilesPerProbe);
}

}  // namespace

Scanner::Scanner(ScanConfig cfg, ProbeFn probe) : cfg_(std::move(cfg)), probe_(std::move(probe)) {
  if (cfg_.workers <= 0) cfg_.workers = kDefaultWorkers;
  cfg_.workers = std::min(cfg_.workers, kMaxWorkers);
  if (cfg_.timeout.count() <= 0) cfg_.timeout = kDefaultTimeout;
  cfg_.timeout = std::clamp(cfg_.timeout, kMinTimeout, kMaxTimeout);
  if (cfg_.community.empty()) cfg_.community = kDefaultCommunity;
}

StatusOr<std::vector<DiscoveredDevice>> Scanner::Scan(const Context& ctx) const {
  auto range = ValidateNetwork(cfg_.network, cfg_.local);
  if (!range) return Fail(Error::Wrap("discovery: enumerate IPs", range.error()));
  const std::vector<std::string> ips = EnumerateIPs(*range);

  std::atomic<size_t> next{0};
  std::mutex mu;
  std::vector<DiscoveredDevice> found;
  auto worker = [&] {
    for (;;) {
      if (ctx.Done()) return;
      size_t i = next.fetch_add(1);
      if (i >= ips.size()) return;
      auto d = probe_(ctx, ips[i], cfg_);
      if (!d) continue;
      std::lock_guard lk(mu);
      found.push_back(std::move(*d));
    }
  };
  const size_t n =
      WorkersWithinFileLimit(std::min(static_cast<size_t>(cfg_.workers), ips.size()));
  {
    std::vector<std::jthread> threads;
    threads.reserve(n);
    for (size_t i = 0; i < n && !ctx.Done(); ++i) {
      try {
        threads.emplace_back(worker);
      } catch (const std::system_error&) {
        break;  // the system refuses more threads: scan with those running
      }
    }
    if (threads.empty()) worker();
  }
  return found;
}

}  // namespace bc::discovery
