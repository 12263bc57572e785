// The gossip datagram and its member records.
//
// One datagram is one JSON object with two members: "from", the sender's own
// record, and "peers", a sample of members the sender believes alive (null
// when it knows none). Records keep their member order on the wire; times are
// RFC 3339 with up to nine fractional digits and the writer's zone offset;
// "version" is an unsigned 64-bit number and compares as one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace bc::gossip {

// Largest UDP payload over IPv4; larger datagrams are dropped on receipt.
inline constexpr size_t kMaxDatagram = 65507;

// One member: both the table entry and the wire record.
struct Node {
  std::string id;            // "id": the member's node id
  std::string addr;          // "addr": its listen address exactly as configured
  std::string role;          // "role"
  std::string tenant_id;     // "tenant_id", left out when empty
  int64_t sensor_count = 0;  // "sensor_count", left out when 0
  int64_t device_count = 0;  // "device_count", left out when 0
  int64_t alert_count = 0;   // "alert_count", left out when 0
  Time last_seen;            // "last_seen"
  uint64_t version = 0;      // "version"
};

// One datagram.
struct GossipMessage {
  Node from;
  std::vector<Node> peers;
};

// Encodes a message; an empty `peers` is written as null.
std::string EncodeMessage(const GossipMessage& m);

// Decodes a datagram. Members that the records do not define are ignored;
// "peers" null or absent gives an empty list; a JSON null in a record member
// leaves that member at its zero value. Fails on bad JSON, a value of the
// wrong type, a number out of its type's range, an unreadable time text and a
// record without an id.
StatusOr<GossipMessage> DecodeMessage(std::string_view datagram);

}  // namespace bc::gossip
