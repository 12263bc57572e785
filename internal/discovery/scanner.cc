#include "discovery/scanner.h"

#include <algorithm>
#include <atomic>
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
  const size_t n = std::min(static_cast<size_t>(cfg_.workers), ips.size());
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
