#include "gossip/message.h"

#include <limits>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/quote.h"

namespace bc::gossip {

namespace {

void WriteNode(JsonWriter& w, const Node& n) {
  w.BeginObject();
  w.Str("id", n.id);
  w.Str("addr", n.addr);
  w.Str("role", n.role);
  if (!n.tenant_id.empty()) w.Str("tenant_id", n.tenant_id);
  if (n.sensor_count != 0) w.Key("sensor_count").Int(n.sensor_count);
  if (n.device_count != 0) w.Key("device_count").Int(n.device_count);
  if (n.alert_count != 0) w.Key("alert_count").Int(n.alert_count);
  w.Key("last_seen").Time(n.last_seen);
  w.Key("version").Uint(n.version);
  w.EndObject();
}

const char* TypeName(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::number_float: return "number";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "number";
    default: return "value";
  }
}

Error TypeError(std::string_view path, std::string_view want, const nlohmann::json& got) {
  if (got.is_number()) {
    return Errorf("cannot read {}: number {} is not {}", path, got.dump(), want);
  }
  return Errorf("cannot read {}: {} is not {}", path, TypeName(got), want);
}

Status ReadString(const nlohmann::json& j, std::string_view path, std::string& out) {
  if (j.is_null()) return Ok();
  if (!j.is_string()) return Fail(TypeError(path, "a string", j));
  out = j.get<std::string>();
  return Ok();
}

Status ReadInt64(const nlohmann::json& j, std::string_view path, int64_t& out) {
  if (j.is_null()) return Ok();
  if (j.is_number_unsigned()) {
    uint64_t v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return Fail(TypeError(path, "a signed 64-bit integer", j));
    out = static_cast<int64_t>(v);
    return Ok();
  }
  if (j.is_number_integer()) {
    out = j.get<int64_t>();
    return Ok();
  }
  return Fail(TypeError(path, "a signed 64-bit integer", j));
}

Status ReadUint64(const nlohmann::json& j, std::string_view path, uint64_t& out) {
  if (j.is_null()) return Ok();
  if (j.is_number_unsigned()) {
    out = j.get<uint64_t>();
    return Ok();
  }
  if (j.is_number_integer() && j.get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(j.get<int64_t>());
    return Ok();
  }
  return Fail(TypeError(path, "an unsigned 64-bit integer", j));
}

Status ReadTime(const nlohmann::json& j, std::string_view path, Time& out) {
  if (j.is_null()) return Ok();
  if (!j.is_string()) return Fail(TypeError(path, "an RFC 3339 time", j));
  const auto& s = j.get_ref<const std::string&>();
  auto t = ParseRFC3339(s);
  if (!t) return Fail(Errorf("cannot read {}: {} is not an RFC 3339 time", path, Quote(s)));
  out = *t;
  return Ok();
}

StatusOr<Node> ReadNode(const nlohmann::json& j, const std::string& path) {
  Node n;
  if (!j.is_object() && !j.is_null()) return Fail(TypeError(path, "an object", j));
  if (j.is_object()) {
    for (const auto& [key, value] : j.items()) {
      std::string p = path + "." + key;
      Status st;
      if (key == "id") {
        st = ReadString(value, p, n.id);
      } else if (key == "addr") {
        st = ReadString(value, p, n.addr);
      } else if (key == "role") {
        st = ReadString(value, p, n.role);
      } else if (key == "tenant_id") {
        st = ReadString(value, p, n.tenant_id);
      } else if (key == "sensor_count") {
        st = ReadInt64(value, p, n.sensor_count);
      } else if (key == "device_count") {
        st = ReadInt64(value, p, n.device_count);
      } else if (key == "alert_count") {
        st = ReadInt64(value, p, n.alert_count);
      } else if (key == "last_seen") {
        st = ReadTime(value, p, n.last_seen);
      } else if (key == "version") {
        st = ReadUint64(value, p, n.version);
      }
      if (!st) return Fail(st.error());
    }
  }
  // A record without an id would become a nameless member that nobody can
  // ever refresh or replace.
  if (n.id.empty()) return Fail(Errorf("cannot read {}: record without id", path));
  return n;
}

}  // namespace

std::string EncodeMessage(const GossipMessage& m) {
  JsonWriter w;
  w.BeginObject();
  w.Key("from");
  WriteNode(w, m.from);
  w.Key("peers");
  if (m.peers.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& p : m.peers) WriteNode(w, p);
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

StatusOr<GossipMessage> DecodeMessage(std::string_view datagram) {
  auto parsed = ParseJson(datagram);
  if (!parsed) return Fail(parsed.error());
  const nlohmann::json& doc = *parsed;
  if (!doc.is_object()) return Fail(TypeError("message", "an object", doc));
  GossipMessage m;
  static const nlohmann::json kNull;
  auto from = doc.find("from");
  auto node = ReadNode(from == doc.end() ? kNull : *from, "from");
  if (!node) return Fail(node.error());
  m.from = std::move(*node);
  auto peers = doc.find("peers");
  if (peers != doc.end() && !peers->is_null()) {
    if (!peers->is_array()) return Fail(TypeError("peers", "a list", *peers));
    m.peers.reserve(peers->size());
    for (size_t i = 0; i < peers->size(); ++i) {
      auto p = ReadNode((*peers)[i], "peers[" + std::to_string(i) + "]");
      if (!p) return Fail(p.error());
      m.peers.push_back(std::move(*p));
    }
  }
  return m;
}

}  // namespace bc::gossip
