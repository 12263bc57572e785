#include "notify/gate.h"

#include <date/tz.h>

#include "base/quote.h"
#include "base/url.h"
#include "notify/channel_config.h"
#include "notify/severity.h"

namespace bc::notify {

namespace {

// Blanks, an optional sign and decimal digits from position i.
bool ReadInt(std::string_view s, size_t& i, int& out) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  int sign = 1;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) sign = s[i++] == '-' ? -1 : 1;
  size_t from = i;
  long v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && v < 100000) v = v * 10 + (s[i++] - '0');
  if (i == from) return false;
  out = static_cast<int>(sign * v);
  return true;
}

// A zone of the system's database; null (UTC) for "", "UTC" and names the
// database lacks.
const date::time_zone* FindZone(std::string_view name) {
  if (name.empty() || name == "UTC") return nullptr;
  try {
    return date::locate_zone(name);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

bool KnownZone(std::string_view name) {
  return name.empty() || name == "UTC" || FindZone(name) != nullptr;
}

StatusOr<int> ParseHHMM(std::string_view s) {
  size_t i = 0;
  int h = 0, m = 0;
  bool ok = ReadInt(s, i, h) && i < s.size() && s[i++] == ':' && ReadInt(s, i, m);
  if (!ok || h < 0 || h > 23 || m < 0 || m > 59) return Fail(Errorf("invalid HH:MM {}", Quote(s)));
  return h * 60 + m;
}

bool InQuietWindow(const Time& t, std::string_view start, std::string_view end, std::string_view zone) {
  if (start.empty() || end.empty()) return false;
  auto from = ParseHHMM(start);
  auto to = ParseHHMM(end);
  if (!from || !to || *from == *to) return false;
  int64_t local = t.unix_sec;
  if (const date::time_zone* z = FindZone(zone)) {
    auto info = z->get_info(date::sys_seconds(std::chrono::seconds(t.unix_sec)));
    local += info.offset.count();
  }
  int minute = static_cast<int>(((local % 86400) + 86400) % 86400 / 60);
  if (*from < *to) return minute >= *from && minute < *to;
  return minute >= *from || minute < *to;
}

std::string NotificationGateReason(std::string_view config_json, std::string_view severity, const Time& now,
                                   bool escalation) {
  auto cfg = DecodeChannelConfig(config_json);
  if (!cfg) return "";
  const auto& min = cfg->Get("min_severity");
  if (!min.empty() && SeverityRank(severity) < SeverityRank(min)) return std::string(kBelowMinSeverity);
  if (!escalation && InQuietWindow(now, cfg->Get("quiet_hours_start"), cfg->Get("quiet_hours_end"),
                                   cfg->Get("quiet_tz"))) {
    return std::string(kQuietHours);
  }
  return "";
}

bool ChannelMatchesGroupChain(const std::vector<std::string>& channel_groups,
                              const std::set<std::string>& chain, bool escalation) {
  if (escalation || channel_groups.empty()) return true;
  for (const auto& g : channel_groups)
    if (chain.count(g)) return true;
  return false;
}

std::string ChannelDestination(std::string_view channel_type, std::string_view config_json) {
  auto cfg = ReadChannelConfig(config_json);
  if (channel_type == "email") return cfg.Get("smtp_to");
  if (channel_type == "slack" || channel_type == "teams" || channel_type == "discord")
    return WebhookHost(cfg.Get("webhook_url"));
  if (channel_type == "webhook") return WebhookHost(cfg.Get("url"));
  if (channel_type == "opsgenie") return "Opsgenie " + (cfg.Get("region").empty() ? "us" : cfg.Get("region"));
  if (channel_type == "pagerduty") return "PagerDuty";
  return std::string(channel_type);
}

std::string WebhookHost(std::string_view url) {
  if (url.empty()) return "";
  auto p = SplitURL(url);
  if (p && !p->host.empty()) return p->host;
  // Not an absolute address: what stands before any path, so that a token
  // in the path never reaches the log.
  return std::string(url.substr(0, url.find_first_of("/?#")));
}

}  // namespace bc::notify
