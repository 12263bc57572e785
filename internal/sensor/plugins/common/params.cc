#include "sensor/plugins/common/params.h"

#include "base/quote.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/strings.h"

namespace bc::plugins {

namespace {

const std::string* Find(const sensor::Params& p, const std::string& key) {
  auto it = p.find(key);
  return it == p.end() ? nullptr : &it->second;
}

std::optional<int64_t> ReadInt(std::string_view s) {
  long long v;
  if (!ParseInt64(s, v)) return std::nullopt;
  return static_cast<int64_t>(v);
}

}  // namespace

std::string PlainText(const sensor::Params& p, const std::string& key, std::string def) {
  auto v = Find(p, key);
  return (v && !v->empty()) ? *v : def;
}

std::string TrimmedText(const sensor::Params& p, const std::string& key, std::string def) {
  auto v = Find(p, key);
  if (!v) return def;
  auto t = TrimSpace(*v);
  return t.empty() ? def : std::string(t);
}

int64_t PositiveInt(const sensor::Params& p, const std::string& key, int64_t def) {
  auto v = Find(p, key);
  if (!v) return def;
  auto n = ReadInt(*v);
  return (n && *n > 0) ? *n : def;
}

int64_t TrimmedPositiveInt(const sensor::Params& p, const std::string& key, int64_t def) {
  auto v = Find(p, key);
  if (!v) return def;
  auto n = ReadInt(TrimSpace(*v));
  return (n && *n > 0) ? *n : def;
}

int64_t DigitCount(const sensor::Params& p, const std::string& key, int64_t def) {
  auto v = Find(p, key);
  if (!v) return def;
  auto t = TrimSpace(*v);
  if (t.empty()) return def;
  for (char c : t)
    if (c < '0' || c > '9') return def;
  auto n = ReadInt(t);
  return (n && *n > 0) ? *n : def;
}

int64_t SignedInt(const sensor::Params& p, const std::string& key, int64_t def) {
  auto v = Find(p, key);
  if (!v) return def;
  return ReadInt(*v).value_or(def);
}

int64_t TrimmedSignedInt(const sensor::Params& p, const std::string& key, int64_t def) {
  auto v = Find(p, key);
  if (!v) return def;
  return ReadInt(TrimSpace(*v)).value_or(def);
}

double DecimalNumber(const sensor::Params& p, const std::string& key, double def) {
  auto v = Find(p, key);
  if (!v) return def;
  std::string t(TrimSpace(*v));
  if (t.empty()) return def;
  // Decimal or exponent notation only: no hex, no inf/nan words.
  for (char c : t) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'))
      return def;
  }
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size() || errno == ERANGE) return def;
  return d;
}

bool Switch(const sensor::Params& p, const std::string& key, bool def) {
  auto v = Find(p, key);
  if (!v) return def;
  std::string s = ToLower(*v);
  if (s == "1" || s == "yes" || s == "true") return true;
  if (s == "0" || s == "no" || s == "false") return false;
  return def;
}

std::string JoinHostPort(std::string_view host, int64_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

StatusOr<nlohmann::json> DecodeConfigJSON(const sensor::Params& p) {
  auto v = Find(p, "config_json");
  if (!v || TrimSpace(*v).empty()) return Fail(Error::New("config_json param is required"));
  try {
    return nlohmann::json::parse(*v);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("decode: {}", e.what()));
  }
}

StatusOr<nlohmann::json> DecodeConfigObject(const sensor::Params& p) {
  auto doc = DecodeConfigJSON(p);
  if (!doc) return doc;
  if (doc->is_null()) return nlohmann::json::object();
  if (!doc->is_object()) return Fail(Errorf("decode: cannot decode {} into the configuration object", doc->type_name()));
  return doc;
}

const nlohmann::json* FieldFold(const nlohmann::json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto exact = obj.find(std::string(name));
  if (exact != obj.end()) return &*exact;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), name)) return &it.value();
  }
  return nullptr;
}

StatusOr<std::string> FieldString(const nlohmann::json& obj, std::string_view name) {
  auto f = FieldFold(obj, name);
  if (!f || f->is_null()) return std::string();
  if (!f->is_string()) return Fail(Errorf("field {}: expected a string", name));
  return f->get<std::string>();
}

StatusOr<double> FieldNumber(const nlohmann::json& obj, std::string_view name) {
  auto f = FieldFold(obj, name);
  if (!f || f->is_null()) return 0.0;
  if (!f->is_number()) return Fail(Errorf("field {}: expected a number", name));
  return f->get<double>();
}

StatusOr<int64_t> FieldInt(const nlohmann::json& obj, std::string_view name) {
  auto f = FieldFold(obj, name);
  if (!f || f->is_null()) return int64_t{0};
  if (f->is_number_integer()) return f->get<int64_t>();
  if (f->is_number_float()) {
    double d = f->get<double>();
    if (std::floor(d) == d && std::abs(d) < 9.2e18) return static_cast<int64_t>(d);
  }
  return Fail(Errorf("field {}: expected an integer", name));
}

StatusOr<bool> FieldBool(const nlohmann::json& obj, std::string_view name) {
  auto f = FieldFold(obj, name);
  if (!f || f->is_null()) return false;
  if (!f->is_boolean()) return Fail(Errorf("field {}: expected a boolean", name));
  return f->get<bool>();
}

StatusOr<std::optional<bool>> FieldOptionalBool(const nlohmann::json& obj, std::string_view name) {
  auto f = FieldFold(obj, name);
  if (!f || f->is_null()) return std::optional<bool>();
  if (!f->is_boolean()) return Fail(Errorf("field {}: expected a boolean", name));
  return std::optional<bool>(f->get<bool>());
}

StatusOr<std::vector<std::string>> FieldStringList(const nlohmann::json& obj, std::string_view name) {
  std::vector<std::string> out;
  auto f = FieldFold(obj, name);
  if (!f || f->is_null()) return out;
  if (!f->is_array()) return Fail(Errorf("field {}: expected a list of strings", name));
  for (const auto& item : *f) {
    if (item.is_null()) {
      out.emplace_back();
    } else if (item.is_string()) {
      out.push_back(item.get<std::string>());
    } else {
      return Fail(Errorf("field {}: expected a list of strings", name));
    }
  }
  return out;
}

StatusOr<std::map<std::string, std::string>> FieldStringMap(const nlohmann::json& obj,
                                                            std::string_view name) {
  std::map<std::string, std::string> out;
  auto f = FieldFold(obj, name);
  if (!f || f->is_null()) return out;
  if (!f->is_object()) return Fail(Errorf("field {}: expected an object of strings", name));
  for (auto it = f->begin(); it != f->end(); ++it) {
    if (it->is_null()) {
      out[it.key()] = "";
    } else if (it->is_string()) {
      out[it.key()] = it->get<std::string>();
    } else {
      return Fail(Errorf("field {}: expected an object of strings", name));
    }
  }
  return out;
}

StatusOr<std::vector<std::pair<std::string, double>>> ReadChannelList(const nlohmann::json& doc) {
  std::vector<std::pair<std::string, double>> channels;
  auto c = FieldFold(doc, "channels");
  if (!c || c->is_null()) return channels;
  if (!c->is_array()) return Fail(Error::New("\"channels\" is not a list"));
  for (const auto& item : *c) {
    if (item.is_null()) {
      channels.emplace_back("", 0);
      continue;
    }
    if (!item.is_object()) return Fail(Error::New("a channel is not an object"));
    auto name = FieldString(item, "name");
    if (!name) return Fail(name.error());
    auto num = FieldNumber(item, "value");
    if (!num) return Fail(num.error());
    channels.emplace_back(*name, *num);
  }
  return channels;
}

std::string Fixed(double v, int decimals) { return fmt::format("{:.{}f}", v, decimals); }

std::string Sig4(double v) { return FormatG(v, 4); }

namespace {
constexpr int64_t kTenYearsSeconds = 10LL * 366 * 24 * 3600;
}  // namespace

std::chrono::milliseconds LimitMillis(int64_t ms) {
  return std::chrono::milliseconds(std::clamp<int64_t>(ms, -kTenYearsSeconds * 1000, kTenYearsSeconds * 1000));
}

std::chrono::seconds LimitSeconds(int64_t s) {
  return std::chrono::seconds(std::clamp<int64_t>(s, -kTenYearsSeconds, kTenYearsSeconds));
}

sensor::Result Unknown(std::string message) {
  sensor::Result r;
  r.status = "unknown";
  r.message = std::move(message);
  return r;
}

sensor::Result MakeResult(std::string status, double value, std::string unit, std::string message) {
  sensor::Result r;
  r.status = std::move(status);
  r.value = value;
  r.unit = std::move(unit);
  r.message = std::move(message);
  return r;
}

}  // namespace bc::plugins
