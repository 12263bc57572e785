#include "push/payload.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/timefmt.h"

namespace bc::push {

namespace {
constexpr size_t kBodyCut = 80;
}  // namespace

std::string EncodePayload(const AlertPayload& p) {
  JsonWriter w;
  w.BeginObject()
      .Str("title", p.title)
      .Str("body", p.body)
      .Str("url", p.url)
      .Str("severity", p.severity)
      .Str("tag", p.tag)
      .Key("timestamp")
      .Int(p.timestamp)
      .EndObject();
  return w.Take();
}

std::optional<AlertPayload> DecodePayload(std::string_view json) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  AlertPayload p;
  for (auto [key, field] : {std::pair{"title", &p.title}, std::pair{"body", &p.body}, std::pair{"url", &p.url},
                            std::pair{"severity", &p.severity}, std::pair{"tag", &p.tag}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  if (auto it = j.find("timestamp"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    p.timestamp = it->get<int64_t>();
  }
  return p;
}

std::string BuildAlertPayload(const models::Alert& alert, const models::Device* device,
                              const models::Sensor* sensor, int64_t now_unix) {
  AlertPayload p;
  p.title = device && !device->name.empty() ? device->name : "Brindlecot alert";
  if (alert.message && !alert.message->empty()) {
    p.body = *alert.message;
  } else if (sensor) {
    p.body = sensor->name;
  }
  p.url = "/monitor?alert_id=" + alert.id;
  p.severity = alert.severity;
  if (sensor) p.tag = sensor->id;
  p.timestamp = now_unix;
  return EncodePayload(p);
}

std::string BuildAlertPayload(const models::Alert& alert, const models::Device* device,
                              const models::Sensor* sensor) {
  return BuildAlertPayload(alert, device, sensor, Time::Now().unix_sec);
}

std::string TruncatePayload(std::string_view payload, size_t limit) {
  auto p = DecodePayload(payload);
  if (!p) return std::string(payload.substr(0, std::min(limit, payload.size())));
  if (p->body.size() > kBodyCut) {
    p->body.resize(kBodyCut);
    p->body += "\xE2\x80\xA6";  // …
  }
  std::string out = EncodePayload(*p);
  if (out.size() <= limit) return out;
  p->url.clear();
  p->tag.clear();
  return EncodePayload(*p);
}

}  // namespace bc::push
