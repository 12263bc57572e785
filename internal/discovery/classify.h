// Device classification of hosts found by a scan.
//
// A pure function of the two SNMP system values the scan collected (the
// system object identifier and the system description): an enterprise
// prefix of the identifier decides first, keywords of the description second.
// No state, no input or output, no failure; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bc::discovery {

// The device types this classifier gives.
inline constexpr const char* kTypeRouter = "router";
inline constexpr const char* kTypeSwitch = "switch";
inline constexpr const char* kTypeFirewall = "firewall";
inline constexpr const char* kTypeUps = "ups";
inline constexpr const char* kTypeCamera = "camera";
inline constexpr const char* kTypePrinter = "printer";
inline constexpr const char* kTypeServer = "server";
inline constexpr const char* kTypeUnknown = "unknown";

// The device type of a host from its sysObjectID.0 (with or without a
// leading dot, empty when the host did not answer SNMP) and sysDescr.0.
std::string FingerprintDevice(std::string_view sys_oid, std::string_view sys_descr);

// The type of the first keyword row that occurs in `lower_descr` (already
// lower-cased), else `fallback`.
std::string ClassifyByDescr(std::string_view lower_descr, std::string_view fallback);

// True when any of `keywords` is a substring of `text`.
bool ContainsAny(std::string_view text, const std::vector<std::string_view>& keywords);

}  // namespace bc::discovery
