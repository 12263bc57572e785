#include "sensor/settings.h"

#include <unistd.h>

#include <climits>

#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"

namespace bc::sensorapp {

const char* const kNoTransportMessage =
    "sensor: no metric transport configured. Set ONE of:\n"
    "  DATABASE_URL                      (single-box: shares control's Postgres)\n"
    "  CONTROL_URL + CONTROL_API_KEY     (distributed: HTTPS to control)\n"
    "  NATS_URLS                         (advanced: NATS/JetStream)\n"
    "See README.md, section \"Sensor agent\".";

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string ResolveBufferPath(std::string_view value, const Env& env) {
  if (!value.empty()) return std::string(value);
  std::string dir = env("TMPDIR");
  if (dir.empty()) dir = "/tmp";
  if (dir.back() != '/') dir += '/';
  return dir + "brindlecot-sensor.db";
}

StatusOr<Settings> ReadSettings(const Env& env, const std::function<std::string()>& hostname) {
  Settings s;
  s.sensor_id = env("SENSOR_ID");
  if (s.sensor_id.empty()) {
    s.sensor_id_defaulted = true;
    s.sensor_id = hostname();
    if (s.sensor_id.empty()) s.sensor_id = "brindlecot-sensor";
    // Logged before anything else is read, so that it shows even when a
    // later setting is fatal.
    Logf("sensor: SENSOR_ID unset — defaulting to {} (any stable string is fine; it is a label, "
         "not a UUID)",
         Quote(s.sensor_id));
  }
  if (auto raw = env("POLL_INTERVAL_SECS"); !raw.empty()) {
    long long n = 0;
    if (!ParseInt64(raw, n) || n < 1) {
      return Fail(Errorf("sensor: POLL_INTERVAL_SECS {} is not a positive integer", Quote(raw)));
    }
    // Durations are held in nanoseconds; beyond a century nothing changes.
    constexpr long long kMaxSecs = 100LL * 365 * 24 * 3600;
    s.poll_interval = std::chrono::seconds(std::min(n, kMaxSecs));
  }
  s.database_url = env("DATABASE_URL");
  s.rate_limit = env("RATE_LIMIT_ENABLED") == "true";
  s.nats_urls = env("NATS_URLS");
  if (s.nats_urls.empty()) s.nats_urls = env("NATS_URL");
  s.buffer_path = ResolveBufferPath(env("BUFFER_PATH"), env);
  s.control_url = env("CONTROL_URL");
  s.control_api_key = env("CONTROL_API_KEY");
  s.sensor_node_id = env("SENSOR_NODE_ID");
  s.gossip_addr = env("GOSSIP_ADDR");
  s.gossip_seeds = SplitCommaList(env("GOSSIP_SEEDS"));
  return s;
}

Transport ChooseTransport(const Settings& s) {
  if (!s.nats_urls.empty()) return Transport::kNATS;
  if (!s.control_url.empty() && !s.control_api_key.empty()) return Transport::kHTTP;
  if (!s.database_url.empty()) return Transport::kDatabase;
  return Transport::kNone;
}

CheckSource ChooseCheckSource(const Settings& s) {
  if (!s.control_url.empty()) return CheckSource::kHTTP;
  if (!s.database_url.empty()) return CheckSource::kDatabase;
  return CheckSource::kNone;
}

}  // namespace bc::sensorapp
