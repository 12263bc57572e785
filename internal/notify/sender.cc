#include "notify/sender.h"

#include "base/strings.h"

namespace bc::notify {

ServiceAddresses ServiceAddresses::FromEnv() {
  ServiceAddresses s;
  auto take = [](const char* name, std::string& into) {
    if (auto v = Getenv(name); !v.empty()) into = v;
  };
  take("BRINDLECOT_PAGERDUTY_URL", s.pagerduty);
  take("BRINDLECOT_OPSGENIE_URL", s.opsgenie_us);
  take("BRINDLECOT_OPSGENIE_EU_URL", s.opsgenie_eu);
  return s;
}

}  // namespace bc::notify
