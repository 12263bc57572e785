// The control server's settings of discovery, read once at start-up.
//
//   BRINDLECOT_DISCOVERY_ALLOW_LOCAL   "true" (any letter case) lets scans
//                                      cover this-network (0.0.0.0/8),
//                                      loopback, link-local, multicast and
//                                      limited-broadcast (255.255.255.255)
//                                      ranges; refused otherwise
//   BRINDLECOT_DISCOVERY_ROUTE_PROBE   the IPv4 address whose route names the
//                                      subnet suggestion's interface (default
//                                      8.8.8.8; nothing is ever sent to it)
//
// Thread-safety: values; SettingsFromEnv reads the environment.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "discovery/device.h"
#include "discovery/network.h"
#include "discovery/scanner.h"
#include "discovery/subnet.h"

namespace bc::discovery {

inline constexpr const char* kRouteProbeEnv = "BRINDLECOT_DISCOVERY_ROUTE_PROBE";

// The time limit of one scan job.
inline constexpr std::chrono::seconds kJobTimeLimit{600};

// Runs the scan of a job.
using ScanFn = std::function<StatusOr<std::vector<DiscoveredDevice>>(const Context& ctx,
                                                                     const ScanConfig& cfg)>;

struct Settings {
  LocalRanges local = LocalRanges::kRefuse;
  std::string route_probe = kDefaultRouteProbe;
  std::chrono::milliseconds time_limit = kJobTimeLimit;
  // The scan of a job; empty runs a Scanner. Tests give their own.
  ScanFn scan;
};

// The settings above from the environment; the rest at their defaults.
Settings SettingsFromEnv();

}  // namespace bc::discovery
