// The network scanner: finds the live hosts of one IPv4 range and describes
// each (round trip, reverse name, SNMP system group, device type, services).
//
// A Scanner holds one scan's settings and no state between scans; it writes
// nothing to the database and talks only to the scanned hosts and the
// system's resolver. Scan runs on the caller's thread, which hands addresses
// in ascending order to at most `workers` probe threads and collects what
// they find; the threads end before Scan returns.
//
// A scan ends when every address has been probed, or early when its context
// ends (cancel or deadline): no new address is handed out and the probes in
// flight stop at once, keeping what they learnt; a host whose echo had
// answered is still reported. Scan then returns the hosts found so far and no
// error; the caller tells a partial scan by its context.
//
// Each probe thread holds a few descriptors at once: a scan raises the
// process's soft limit on open files towards the hard one when its workers
// need more, and runs fewer workers when even that is not enough.
//
// The echo needs the right to open raw ICMP sockets (CAP_NET_RAW); without
// it every address counts as silent and a scan finds nothing.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "discovery/device.h"
#include "discovery/network.h"

namespace bc::discovery {

// Bounds of the settings. Values of 0 or less take the defaults; larger
// values are clamped into the bounds.
inline constexpr int kDefaultWorkers = 64;
inline constexpr int kMaxWorkers = 1024;
inline constexpr std::chrono::milliseconds kDefaultTimeout{2000};
inline constexpr std::chrono::milliseconds kMinTimeout{100};
inline constexpr std::chrono::milliseconds kMaxTimeout{30000};
inline constexpr const char* kDefaultCommunity = "public";

struct ScanConfig {
  std::string network;                 // CIDR of the range
  std::chrono::milliseconds timeout{};  // each single probe (echo, each TCP connect)
  int workers = 0;                     // addresses probed at the same time
  std::string community;               // SNMP community, recorded on each host
  LocalRanges local = LocalRanges::kRefuse;
};

// Probes one address; nullopt when it did not answer the echo. The default
// is ProbeHost; tests give their own.
using ProbeFn = std::function<std::optional<DiscoveredDevice>(
    const Context& ctx, const std::string& ip, const ScanConfig& cfg)>;

// Echo, then (for a host that answered) reverse look-up, SNMP system group,
// device type and services.
std::optional<DiscoveredDevice> ProbeHost(const Context& ctx, const std::string& ip,
                                          const ScanConfig& cfg);

class Scanner {
 public:
  // Fills defaults (workers 64, time-out 2 s, community "public") and clamps
  // workers to 1..1024 and the time-out to 100 ms..30 s.
  explicit Scanner(ScanConfig cfg, ProbeFn probe = ProbeHost);

  const ScanConfig& config() const { return cfg_; }

  // The live hosts in the order their probes finished. A range that does not
  // validate fails with "discovery: enumerate IPs: %w" before any probe.
  StatusOr<std::vector<DiscoveredDevice>> Scan(const Context& ctx) const;

 private:
  ScanConfig cfg_;
  ProbeFn probe_;
};

}  // namespace bc::discovery
