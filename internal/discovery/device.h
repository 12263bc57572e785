// DiscoveredDevice: one live host found by a scan, its JSON form, and the
// stored form of a job's result list.
//
// The JSON form is the element of a discovery job's result list and what the
// dashboard shows. In the stored form the SNMP community of each host is
// sealed with the field encryption of sensor secrets (crypto/fieldcrypt.h):
// the job row never holds it in the clear, and the job status answer leaves
// it out; only adoption opens it, to give the SNMP sensor its community.
//
// Thread-safety: values; the functions are stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace bc::discovery {

struct DiscoveredDevice {
  std::string ip;           // dotted quad
  std::string hostname;     // first reverse-DNS name; "" when none
  std::string sys_descr;    // sysDescr.0; "" when the host did not answer SNMP
  std::string sys_name;     // sysName.0
  std::string sys_oid;      // sysObjectID.0 in dotted-decimal text
  std::string device_type;  // FingerprintDevice
  std::vector<std::string> services;
  int64_t latency_ms = 0;  // echo round trip, whole milliseconds, truncated
  std::string community;   // the scan's community; "" when none

  friend bool operator==(const DiscoveredDevice&, const DiscoveredDevice&) = default;
};

// Members in order: "ip", "hostname", "sys_descr", "sys_name", "sys_oid"
// (these four left out when empty), "device_type", "services" (a list, []
// when empty), "latency_ms", "community" (left out when empty).
void WriteDevice(JsonWriter& w, const DiscoveredDevice& d);

// A JSON list of devices ("[]" when empty).
std::string DevicesJson(const std::vector<DiscoveredDevice>& devices);

// Reads a JSON list of devices as written above; members it does not know
// are ignored, a member of the wrong type fails the read. The JSON value null
// reads as nullopt (a job that found no host).
StatusOr<std::optional<std::vector<DiscoveredDevice>>> ParseDevices(std::string_view json);

// The stored form of a job's result list: the JSON list with each non-empty
// community sealed, or the JSON value null when the list is empty. Fails
// when the field-encryption key is unusable.
StatusOr<std::string> SealResults(std::vector<DiscoveredDevice> devices);

// Reads a stored result list. kOpen decrypts each community (a community
// that does not open fails the read); kDrop empties them.
enum class Communities { kOpen, kDrop };
StatusOr<std::optional<std::vector<DiscoveredDevice>>> ReadResults(std::string_view stored,
                                                                    Communities communities);

}  // namespace bc::discovery
