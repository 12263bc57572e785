// The probes of one address: ICMP echo, reverse name, SNMP system group and
// TCP services. They reuse the check plugins' helpers (the pinger, the SNMP
// session, the socket and resolver helpers), so a scan speaks to hosts
// exactly the way the agent's checks do.
//
// Every probe blocks the calling thread (a scan's worker) and ends on its own
// limit or as soon as `ctx` ends, whichever comes first. Failures are silent
// by design: a probe that fails leaves its part of the record empty.
//
// Thread-safety: the functions share no state of their own; the SNMP
// session's library lock is process-wide (sensor/plugins/snmp/session.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "discovery/device.h"

namespace bc::plugins::snmp {
struct Variable;
}

namespace bc::discovery {

// The SNMP query's own limits, independent of the scan's time-out.
inline constexpr std::chrono::seconds kSnmpTimeout{3};
inline constexpr int kSnmpRetries = 1;

// Well-known TCP services, tried in this order.
struct TcpService {
  uint16_t port;
  const char* name;
};
inline constexpr TcpService kTcpServices[] = {
    {22, "ssh"}, {80, "http"}, {443, "https"}, {23, "telnet"},
    {21, "ftp"}, {25, "smtp"}, {3389, "rdp"},
};

struct Echo {
  bool answered = false;
  int64_t latency_ms = 0;  // whole milliseconds, truncated
};

// One ICMP echo request over a raw socket (needs CAP_NET_RAW), `timeout` for
// the whole exchange. A failure to set it up counts as no answer.
Echo PingHost(const Context& ctx, const std::string& ip, std::chrono::milliseconds timeout);

// The first name of the reverse look-up of `ip` through the system's resolver
// (hosts file and DNS); "" when there is none.
std::string ReverseLookup(const Context& ctx, const std::string& ip);

// Asks the host's SNMP v2c agent on port 161 for sysDescr.0, sysName.0 and
// sysObjectID.0 in one GET and fills the three fields of `d`. True when the
// agent answered the request (also when it knew none of the variables).
bool SnmpInfo(const Context& ctx, const std::string& ip, const std::string& community,
              DiscoveredDevice& d);

// The text of an SNMP value: an octet string's bytes, a number in decimal,
// an object identifier in dotted form (".1.3.6..."), "" for an absent value
// (noSuchObject, noSuchInstance, endOfMibView, null) and for other kinds.
// NUL bytes are dropped: agents pad texts with them and the result must be
// storable as JSON text.
std::string SnmpStringVal(const plugins::snmp::Variable& v);

// The service names of a host that answered the echo: "snmp" when its agent
// answered (`snmp_answered`), "ping", then each TCP service whose connect
// succeeded within `timeout`, tried one after the other.
std::vector<std::string> DetectServices(const Context& ctx, const std::string& ip,
                                        std::chrono::milliseconds timeout, bool snmp_answered);

}  // namespace bc::discovery
