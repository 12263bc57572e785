#include "discovery/settings.h"

#include "base/strings.h"

namespace bc::discovery {

Settings SettingsFromEnv() {
  Settings s;
  if (EqualFold(Getenv(kAllowLocalEnv), "true")) s.local = LocalRanges::kAllow;
  if (std::string probe = Getenv(kRouteProbeEnv); !probe.empty()) s.route_probe = probe;
  return s;
}

}  // namespace bc::discovery
