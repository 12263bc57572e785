// One SNMP session of a check, over net-snmp's single-session API.
//
// net-snmp is not built reentrant here: its user table, engine-time cache and
// request ids are process-wide. Every call into the library therefore runs
// under one process-wide lock, which is never held while waiting for the
// network; requests are sent asynchronously and their answers awaited with
// poll, so many checks can have requests in flight at once and each one ends
// when its context ends.
//
// For v3 the user's localised keys live in the library's user table, keyed
// by engine id and user name. Sessions that would need different keys for the
// same engine and user take turns (UserGate), so one wrongly configured
// sensor cannot spoil another's requests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/netio.h"

namespace bc::plugins::snmp {

enum class Version { V1, V2c, V3 };
enum class AuthProto { MD5, SHA, SHA224, SHA256, SHA384, SHA512 };
enum class PrivProto { DES, AES, AES192, AES256 };
enum class Level { NoAuthNoPriv, AuthNoPriv, AuthPriv };

// An object identifier as sub-identifiers.
using Oid = std::vector<uint32_t>;

// Parses ".1.3.6.1" or "1.3.6.1"; nullopt for anything else.
std::optional<Oid> ParseOid(std::string_view text);
// ".1.3.6.1".
std::string FormatOid(const Oid& oid);

struct SessionSettings {
  net::Address peer;
  Version version = Version::V2c;
  std::string community;
  std::string username;
  AuthProto auth = AuthProto::SHA;
  std::string auth_pass;
  PrivProto priv = PrivProto::AES;
  std::string priv_pass;
  Level level = Level::NoAuthNoPriv;
  int64_t timeout_us = 5000000;  // one attempt
  int retries = 2;
};

// ASN.1 tags of the values this check meets.
namespace tag {
constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kNull = 0x05;
constexpr uint8_t kObjectId = 0x06;
constexpr uint8_t kIPAddress = 0x40;
constexpr uint8_t kCounter32 = 0x41;
constexpr uint8_t kGauge32 = 0x42;
constexpr uint8_t kTimeTicks = 0x43;
constexpr uint8_t kCounter64 = 0x46;
constexpr uint8_t kUinteger32 = 0x47;
constexpr uint8_t kNoSuchObject = 0x80;
constexpr uint8_t kNoSuchInstance = 0x81;
constexpr uint8_t kEndOfMibView = 0x82;
}  // namespace tag

// One variable of a response, copied out of the library.
struct Variable {
  Oid oid;
  std::string name;  // FormatOid(oid)
  uint8_t type = 0;
  int64_t integer = 0;   // Integer, Gauge32, TimeTicks, Uinteger32
  uint64_t counter = 0;  // Counter32, Counter64
  std::string bytes;     // OctetString
  Oid objid;             // ObjectIdentifier
};

// The variables of a response as the library decoded them (`pdu` is the
// library's netsnmp_pdu), in order.
std::vector<Variable> VariablesOf(const struct snmp_pdu& pdu);

// At most this many OIDs go into one request.
constexpr size_t kMaxOids = 60;

class Session {
 public:
  // Opens the UDP socket and checks the settings (the pass phrases of the
  // chosen level among them).
  static StatusOr<std::unique_ptr<Session>> Open(const SessionSettings& settings);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // One GetRequest with these OIDs, in order. The context's end gives the
  // context's error.
  StatusOr<std::vector<Variable>> Get(const net::CancelFd& cancel, const std::vector<Oid>& oids);

  // Every variable under `root`: GetNext requests for v1, GetBulk with 50
  // repetitions otherwise.
  StatusOr<std::vector<Variable>> Walk(const net::CancelFd& cancel, const Oid& root);

  struct Impl;

 private:
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace bc::plugins::snmp
