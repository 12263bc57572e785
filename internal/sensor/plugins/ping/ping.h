// "ping": ICMP echo round-trip time, loss and jitter of a host.
//
// Parameters: count (requests, default 4) and timeout_ms (limit of the whole
// run, default 3000), both positive integers. BRINDLECOT_PING_MODE, read on
// every run: "udp" or "unprivileged" (trimmed, any letter case) selects ICMP
// datagram sockets, anything else raw ICMP sockets.
#pragma once

#include <memory>

#include "sensor/plugin.h"
#include "sensor/plugins/ping/pinger.h"

namespace bc::plugins::ping {

std::unique_ptr<sensor::Plugin> New();

// True unless BRINDLECOT_PING_MODE selects the unprivileged mode.
bool PrivilegedPing();

// The result of a completed run: "crit" above 20 % loss or 500 ms average,
// "warn" above 0 % loss or 100 ms, else "ok"; "unknown" when nothing was sent.
sensor::Result Evaluate(const Statistics& s);

}  // namespace bc::plugins::ping
