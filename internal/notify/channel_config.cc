#include "notify/channel_config.h"

#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "base/url.h"
#include "notify/gate.h"

namespace bc::notify {

namespace {

using Json = nlohmann::json;

const char* TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "a number";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::array:
      return "a list";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::null:
      return "null";
    case Json::value_t::string:
      return "a text";
    default:
      return "not a text";
  }
}

// Decodes an object of texts; the reason of a refusal in `why`.
bool Decode(std::string_view json, bool allow_null, std::map<std::string, std::string, std::less<>>& out,
            std::string& why) {
  Json j = Json::parse(json, nullptr, false);
  if (j.is_discarded()) {
    why = "not valid JSON";
    return false;
  }
  if (j.is_null() && allow_null) return true;
  if (!j.is_object()) {
    why = std::string("the configuration is ") + TypeName(j) + ", not an object of texts";
    return false;
  }
  for (auto& [key, value] : j.items()) {
    if (!value.is_string()) {
      why = "member " + Quote(key) + " is " + TypeName(value) + ", not a text";
      return false;
    }
    out.emplace(key, value.get<std::string>());
  }
  return true;
}

bool HasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 32 || c == 127) return true;
  return false;
}

}  // namespace

bool IsChannelKind(std::string_view kind) {
  for (auto k : kChannelKinds)
    if (k == kind) return true;
  return false;
}

const std::string& ChannelConfig::Get(std::string_view key) const {
  static const std::string empty;
  auto it = members_.find(key);
  return it == members_.end() ? empty : it->second;
}

StatusOr<ChannelConfig> DecodeChannelConfig(std::string_view json) {
  std::map<std::string, std::string, std::less<>> m;
  std::string why;
  if (!Decode(json, true, m, why)) return Fail(Errorf("invalid config: {}", why));
  return ChannelConfig(std::move(m));
}

ChannelConfig ReadChannelConfig(std::string_view json) {
  std::map<std::string, std::string, std::less<>> m;
  Json j = Json::parse(json, nullptr, false);
  if (j.is_object()) {
    for (auto& [key, value] : j.items())
      if (value.is_string()) m.emplace(key, value.get<std::string>());
  }
  return ChannelConfig(std::move(m));
}

Status ValidateChannelInput(std::string_view kind, std::string_view config_json) {
  if (!IsChannelKind(kind)) {
    return Fail(Errorf("unknown channel type {}: must be one of email, slack, teams, discord, pagerduty, "
                       "opsgenie, webhook",
                       Quote(kind)));
  }
  std::map<std::string, std::string, std::less<>> m;
  std::string why;
  if (!Decode(config_json, false, m, why)) return Fail(Errorf("config: {}", why));
  for (const auto& [key, value] : m) {
    if ((key == "webhook_url" || key == "url") && !value.empty()) {
      auto p = SplitURL(value);
      if (!p || (p->scheme != "http" && p->scheme != "https") || p->host.empty())
        return Fail(Errorf("config: {} must be an http or https address", key));
      if (p->has_userinfo) return Fail(Errorf("config: {} must not carry credentials", key));
      if (HasControl(value)) return Fail(Errorf("config: {} must not hold control characters", key));
    }
    if (key == "quiet_tz" && !KnownZone(value)) {
      return Fail(Errorf("config: quiet_tz: unknown time zone {}", Quote(value)));
    }
    bool header_bound = key.starts_with("smtp_") || key == "api_key" || key == "routing_key";
    if (header_bound && HasControl(value))
      return Fail(Errorf("config: {} must not hold line breaks or other control characters", key));
  }
  return Ok();
}

std::string StripHeader(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace bc::notify
