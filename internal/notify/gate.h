// Which channels an alert reaches: the group scope of a channel, its
// minimum severity and its daily quiet hours, and the destination text that
// the notification log shows for it.
//
// The gating members live in the channel's configuration object:
// "min_severity" (alerts ranked below it are held back; empty: no floor),
// "quiet_hours_start" and "quiet_hours_end" (hours and minutes, both needed;
// the window may cross midnight) and "quiet_tz" (a zone name; empty, or a
// name the zone database lacks, means UTC).
//
// Thread-safety: stateless functions.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace bc::notify {

// The texts of a "suppressed" log row.
inline constexpr std::string_view kBelowMinSeverity = "below min severity";
inline constexpr std::string_view kQuietHours = "quiet hours";

// "7:05" gives 425: two whole numbers with a colon between, blanks allowed
// before each, anything after the minutes ignored; hour 0 to 23, minute 0
// to 59. Errors: "invalid HH:MM %q".
StatusOr<int> ParseHHMM(std::string_view s);

// True for "", "UTC" and a name the system's zone database has: the names
// a quiet-hours setting may take.
bool KnownZone(std::string_view name);

// True when `t`, read in `zone`, lies in the daily window from `start`
// (included) to `end` (excluded). False when either end is empty or does
// not parse, and when both are equal (an empty window).
bool InQuietWindow(const Time& t, std::string_view start, std::string_view end, std::string_view zone);

// Why a channel gets nothing now: kBelowMinSeverity, kQuietHours (never for
// an escalation), or "" when it is not gated. A configuration that is not an
// object of texts gates nothing (its sends fail on their own).
std::string NotificationGateReason(std::string_view config_json, std::string_view severity, const Time& now,
                                   bool escalation);

// A channel without groups takes every alert; a scoped one the alerts of
// devices in one of its groups or below (`chain`: the device's group and its
// ancestors). An escalation reaches every channel it names.
bool ChannelMatchesGroupChain(const std::vector<std::string>& channel_groups,
                              const std::set<std::string>& chain, bool escalation);

// Where a channel's sends go, as the log shows it without secrets: the
// recipients of e-mail, the host of a webhook address, "PagerDuty",
// "Opsgenie <region>", or the channel type itself for an unknown kind.
std::string ChannelDestination(std::string_view channel_type, std::string_view config_json);

// The host (with its port) of an address; for a text that is no absolute
// address, the part before its first "/", "?" or "#"; "" for "".
std::string WebhookHost(std::string_view url);

}  // namespace bc::notify
