#include "discovery/device.h"

#include <nlohmann/json.hpp>

#include "crypto/fieldcrypt.h"

namespace bc::discovery {

namespace {

// A string member; absent or null reads as "".
Status ReadText(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(Errorf("device member {} is not a text", key));
  out = it->get<std::string>();
  return Ok();
}

}  // namespace

void WriteDevice(JsonWriter& w, const DiscoveredDevice& d) {
  auto omit_empty = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) w.Str(key, v);
  };
  w.BeginObject();
  w.Str("ip", d.ip);
  omit_empty("hostname", d.hostname);
  omit_empty("sys_descr", d.sys_descr);
  omit_empty("sys_name", d.sys_name);
  omit_empty("sys_oid", d.sys_oid);
  w.Str("device_type", d.device_type);
  w.StringList("services", d.services);
  w.Key("latency_ms").Int(d.latency_ms);
  omit_empty("community", d.community);
  w.EndObject();
}

std::string DevicesJson(const std::vector<DiscoveredDevice>& devices) {
  return JsonArray(devices, [](JsonWriter& w, const DiscoveredDevice& d) { WriteDevice(w, d); });
}

StatusOr<std::optional<std::vector<DiscoveredDevice>>> ParseDevices(std::string_view json) {
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded()) return Fail(Error::New("device list is not JSON"));
  if (doc.is_null()) return std::optional<std::vector<DiscoveredDevice>>();
  if (!doc.is_array()) return Fail(Error::New("device list is not a JSON list"));
  std::vector<DiscoveredDevice> out;
  for (const auto& item : doc) {
    if (!item.is_object()) return Fail(Error::New("device is not a JSON object"));
    DiscoveredDevice d;
    for (auto [key, field] : {std::pair{"ip", &d.ip}, {"hostname", &d.hostname},
                              {"sys_descr", &d.sys_descr}, {"sys_name", &d.sys_name},
                              {"sys_oid", &d.sys_oid}, {"device_type", &d.device_type},
                              {"community", &d.community}}) {
      if (auto st = ReadText(item, key, *field); !st) return Fail(st.error());
    }
    if (auto it = item.find("services"); it != item.end() && !it->is_null()) {
      if (!it->is_array()) return Fail(Error::New("device member services is not a list"));
      for (const auto& s : *it) {
        if (!s.is_string()) return Fail(Error::New("device service is not a text"));
        d.services.push_back(s.get<std::string>());
      }
    }
    if (auto it = item.find("latency_ms"); it != item.end() && !it->is_null()) {
      if (!it->is_number_integer()) return Fail(Error::New("device member latency_ms is not a whole number"));
      d.latency_ms = it->get<int64_t>();
    }
    out.push_back(std::move(d));
  }
  return std::optional<std::vector<DiscoveredDevice>>(std::move(out));
}

StatusOr<std::string> SealResults(std::vector<DiscoveredDevice> devices) {
  if (devices.empty()) return std::string("null");
  for (auto& d : devices) {
    if (d.community.empty()) continue;
    auto sealed = crypto::Encrypt(d.community);
    if (!sealed) return Fail(Error::Wrap("seal community", sealed.error()));
    d.community = std::move(*sealed);
  }
  return DevicesJson(devices);
}

StatusOr<std::optional<std::vector<DiscoveredDevice>>> ReadResults(std::string_view stored,
                                                                    Communities communities) {
  auto list = ParseDevices(stored);
  if (!list || !*list) return list;
  for (auto& d : **list) {
    if (d.community.empty()) continue;
    if (communities == Communities::kDrop) {
      d.community.clear();
      continue;
    }
    auto open = crypto::Decrypt(d.community);
    if (!open) return Fail(Error::Wrap("open community", open.error()));
    d.community = std::move(*open);
  }
  return list;
}

}  // namespace bc::discovery
