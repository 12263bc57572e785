#include "control/inventory/sensor_checks.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "db/sensors.h"

namespace bc::control {
namespace {

using Json = nlohmann::json;

// The decoder's message without the library's bracketed exception tag.
std::string DecoderMessage(const std::exception& e) {
  std::string_view what = e.what();
  if (StartsWith(what, "[")) {
    if (size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

StatusOr<Json> Decode(std::string_view config) {
  try {
    return Json::parse(config);
  } catch (const Json::exception& e) {
    return Fail(Error::New(DecoderMessage(e)));
  }
}

// A text member of a decoded shape: absent or null reads as "".
Status ReadText(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(Errorf("member {} must be a text", Quote(key)));
  out = it->get<std::string>();
  return Ok();
}

// A list member: absent or null reads as empty.
Status ReadList(const Json& obj, const char* key, const Json*& out) {
  static const Json kEmpty = Json::array();
  out = &kEmpty;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_array()) return Fail(Errorf("member {} must be a list", Quote(key)));
  out = &*it;
  return Ok();
}

// Decodes `config` as an object; the checks below read only their members.
StatusOr<Json> DecodeShape(std::string_view config) {
  auto doc = Decode(config);
  if (!doc) return doc;
  if (!doc->is_object()) return Fail(Error::New("expected a JSON object"));
  return doc;
}

// Each element of `list` must be an object (null reads as an empty one)
// whose texts "name" and `b` are not empty; the first that fails gives
// "<prefix><label>[<index from 0>] requires name and <b>".
Status CheckPairs(const Json& list, const std::string& prefix, const char* list_key,
                  const char* b, std::string_view label) {
  for (size_t i = 0; i < list.size(); ++i) {
    const Json& el = list[i];
    if (!el.is_object() && !el.is_null()) {
      return Fail(Errorf("{}member {} must be a list of objects", prefix, Quote(list_key)));
    }
    std::string name, vb;
    if (el.is_object()) {
      Status st = ReadText(el, "name", name);
      if (st) st = ReadText(el, b, vb);
      if (!st) return Fail(Error::New(prefix + st.error().Message()));
    }
    if (name.empty() || vb.empty()) {
      return Fail(Errorf("{}{}[{}] requires name and {}", prefix, label, i, b));
    }
  }
  return Ok();
}

Status CheckExec(std::string_view config) {
  auto doc = DecodeShape(config);
  if (!doc) return Fail(Error::New("exec config: " + doc.error().Message()));
  const Json* argv = nullptr;
  std::string command;
  Status st = ReadList(*doc, "argv", argv);
  if (st) {
    for (const Json& item : *argv) {
      if (!item.is_string() && !item.is_null()) {
        st = Fail(Errorf("member {} must be a list of texts", Quote("argv")));
        break;
      }
    }
  }
  if (st) st = ReadText(*doc, "command", command);
  if (!st) return Fail(Error::New("exec config: " + st.error().Message()));
  if (argv->empty() && TrimSpace(command).empty()) {
    return Fail(Error::New("exec config: either argv or command is required"));
  }
  return Ok();
}

// "httpjson" (channels with name and path) and "promscrape" (metrics with
// name and prom_name) share one shape: a url and a list of named pairs.
Status CheckURLAndPairs(std::string_view type, std::string_view config, const char* list_key,
                        const char* b, std::string_view item_label) {
  const std::string prefix = std::string(type) + " config: ";
  auto doc = DecodeShape(config);
  if (!doc) return Fail(Error::New(prefix + doc.error().Message()));
  std::string url;
  const Json* list = nullptr;
  Status st = ReadText(*doc, "url", url);
  if (st) st = ReadList(*doc, list_key, list);
  if (!st) return Fail(Error::New(prefix + st.error().Message()));
  if (TrimSpace(url).empty()) return Fail(Error::New(prefix + "url is required"));
  return CheckPairs(*list, prefix, list_key, b, item_label);
}

}  // namespace

bool IsCustomScriptPlugin(std::string_view plugin) {
  return plugin == "exec" || plugin == "httpjson" || plugin == "promscrape" ||
         plugin == "pushsensor";
}

Status ValidateCustomScriptConfig(std::string_view sensor_type, std::string_view config) {
  if (config.empty()) return Ok();
  std::string_view trimmed = TrimSpace(config);
  if (!trimmed.empty() && trimmed.front() != '{') {
    return Fail(Error::New("config must be a JSON object"));
  }
  if (sensor_type == "exec") return CheckExec(config);
  if (sensor_type == "httpjson") {
    return CheckURLAndPairs(sensor_type, config, "channels", "path", "channel");
  }
  if (sensor_type == "promscrape") {
    return CheckURLAndPairs(sensor_type, config, "metrics", "prom_name", "metrics");
  }
  return Ok();
}

StatusOr<std::string> InjectPushTokenHash(std::string_view config, std::string_view hash) {
  // nlohmann::json keeps object members in a std::map: byte order of names.
  Json doc = Json::object();
  if (!config.empty()) {
    auto parsed = Decode(config);
    if (!parsed) return Fail(Error::New("config must be a JSON object: " + parsed.error().Message()));
    if (!parsed->is_object()) {
      return Fail(Error::New("config must be a JSON object: expected a JSON object, got " +
                             std::string(parsed->type_name())));
    }
    doc = std::move(*parsed);
  }
  doc[db::kPushTokenHashKey] = std::string(hash);
  return DumpJson(doc);
}

}  // namespace bc::control
