#include "control/api/bind.h"

#include <cmath>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "control/api/tenant.h"

namespace bc::control {
void BadMember(http::Response& res, std::string_view key, std::string_view expected) {
  res.Error(400, fmt::format("invalid request body: {} must be {}", key, expected));
}

std::optional<std::string> RequestTenant(const http::Request& req, http::Response& res) {
  auto [tenant, found] = MustTenantFromHeader(req, res);
  if (!found) return std::nullopt;
  return RequireUUID(res, tenant, "tenant id");
}

std::optional<std::string> CallerTenant(const http::Request& req, http::Response& res) {
  auto [tenant, found] = MustTenantFromContext(req, res);
  if (!found) return std::nullopt;
  return RequireUUID(res, tenant, "tenant id");
}

std::optional<std::string> RequireUUID(http::Response& res, std::string_view value,
                                       std::string_view what) {
  auto id = ParseUUID(value);
  if (!id) res.Error(400, fmt::format("invalid {}: must be a UUID", what));
  return id;
}

bool ReadText(const nlohmann::json& body, const char* key, std::string& out, http::Response& res) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) {
    BadMember(res, key, "a string");
    return false;
  }
  const auto& s = it->get_ref<const std::string&>();
  if (s.find('\0') != std::string::npos) {
    BadMember(res, key, "a string without NUL characters");
    return false;
  }
  out = s;
  return true;
}

bool ReadOptionalText(const nlohmann::json& body, const char* key,
                      std::optional<std::string>& out, http::Response& res) {
  out.reset();
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) {
    BadMember(res, key, "a string or null");
    return false;
  }
  std::string s;
  if (!ReadText(body, key, s, res)) return false;
  out = std::move(s);
  return true;
}

bool ReadOptionalBool(const nlohmann::json& body, const char* key, std::optional<bool>& out,
                      http::Response& res) {
  out.reset();
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_boolean()) {
    BadMember(res, key, "true, false or null");
    return false;
  }
  out = it->get<bool>();
  return true;
}

bool ReadOptionalTextList(const nlohmann::json& body, const char* key,
                          std::optional<std::vector<std::string>>& out, http::Response& res) {
  out.reset();
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  std::vector<std::string> list;
  bool ok = it->is_array();
  for (size_t i = 0; ok && i < it->size(); ++i) {
    const auto& v = (*it)[i];
    ok = v.is_string() && v.get_ref<const std::string&>().find('\0') == std::string::npos;
    if (ok) list.push_back(v.get<std::string>());
  }
  if (!ok) {
    BadMember(res, key, "a list of strings without NUL characters");
    return false;
  }
  out = std::move(list);
  return true;
}

bool ReadOptionalInt(const nlohmann::json& body, const char* key, std::optional<int64_t>& out,
                     http::Response& res) {
  out.reset();
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (it->is_number_integer() &&
      (it->is_number_unsigned() ? it->get<uint64_t>() <= uint64_t(INT64_MAX) : true)) {
    out = it->get<int64_t>();
    return true;
  }
  BadMember(res, key, "a whole number or null");
  return false;
}

bool ReadOptionalNumber(const nlohmann::json& body, const char* key, std::optional<double>& out,
                        http::Response& res) {
  out.reset();
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_number() || !std::isfinite(it->get<double>())) {
    BadMember(res, key, "a number or null");
    return false;
  }
  out = it->get<double>();
  return true;
}

bool ReadOptionalUUID(const nlohmann::json& body, const char* key,
                      std::optional<std::string>& out, http::Response& res) {
  std::optional<std::string> text;
  if (!ReadOptionalText(body, key, text, res)) return false;
  out.reset();
  if (!text || text->empty()) return true;
  out = ParseUUID(*text);
  if (!out) {
    BadMember(res, key, "a UUID");
    return false;
  }
  return true;
}

bool CheckConfigMember(const nlohmann::json& body, const char* key, http::Response& res) {
  auto it = body.find(key);
  if (it == body.end()) return true;
  // Iterative walk: a hostile body may nest far deeper than a thread's stack.
  std::vector<std::pair<const nlohmann::json*, size_t>> todo{{&*it, 1}};
  auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    if (v->is_string() && has_nul(v->get_ref<const std::string&>())) {
      res.Error(400, fmt::format("{} must not contain NUL characters", key));
      return false;
    }
    if (!v->is_structured()) continue;
    if (depth >= kMaxConfigDepth) {
      res.Error(400, fmt::format("{} nests too deeply (at most {} levels)", key, kMaxConfigDepth));
      return false;
    }
    for (auto el = v->begin(); el != v->end(); ++el) {
      if (v->is_object() && has_nul(el.key())) {
        res.Error(400, fmt::format("{} must not contain NUL characters", key));
        return false;
      }
      todo.emplace_back(&*el, depth + 1);
    }
  }
  return true;
}

bool ReadOptionalConfig(const nlohmann::json& body, const char* key, RawJson& out,
                        http::Response& res) {
  out = {};
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!CheckConfigMember(body, key, res)) return false;
  out.bytes = DumpJson(*it);
  return true;
}

std::string MemberJSON(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end()) return {};
  return DumpJson(*it);
}

}  // namespace bc::control
