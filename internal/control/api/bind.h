// What the device, sensor and metric handlers share: the tenant and the ids
// of a request checked as UUIDs, typed members of a bound JSON body, and
// the one way a failed store call is answered (control/api/store_errors.h).
//
// Each function that can refuse a request answers it itself (400 with a
// message naming what is wrong, or the store error's answer) and reports
// that by its result; the handler then returns without answering again.
//
// Thread-safety: stateless; a Request and its Response belong to one worker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"
#include "control/api/store_errors.h"
#include "http/request.h"

namespace bc::control {

// The request's tenant (the "X-Tenant-ID" header, else the guard's entry) in
// canonical UUID form. Without a tenant: 401 "tenant not identified"; a
// tenant that is not a UUID: 400.
std::optional<std::string> RequestTenant(const http::Request& req, http::Response& res);
// The same from the guard's entry only; the header is never read.
std::optional<std::string> CallerTenant(const http::Request& req, http::Response& res);

// `value` in canonical UUID form, or 400 {"error":"invalid <what>: must be a
// UUID"}.
std::optional<std::string> RequireUUID(http::Response& res, std::string_view value,
                                       std::string_view what);

// Answers 400 "invalid request body: <key> must be <expected>": the one
// text of a body member of the wrong type.
void BadMember(http::Response& res, std::string_view key, std::string_view expected);

// Typed members of a body that BindJSON accepted. A member of the wrong type
// answers 400 through BadMember. Texts must not hold NUL characters (the
// database cannot keep them).
bool ReadText(const nlohmann::json& body, const char* key, std::string& out, http::Response& res);
// Absent or null gives nullopt.
bool ReadOptionalText(const nlohmann::json& body, const char* key,
                      std::optional<std::string>& out, http::Response& res);
bool ReadOptionalBool(const nlohmann::json& body, const char* key, std::optional<bool>& out,
                      http::Response& res);
// A list of texts; absent or null gives nullopt, [] an empty list.
bool ReadOptionalTextList(const nlohmann::json& body, const char* key,
                          std::optional<std::vector<std::string>>& out, http::Response& res);
// A whole number that fits 64 bits; absent or null gives nullopt.
bool ReadOptionalInt(const nlohmann::json& body, const char* key, std::optional<int64_t>& out,
                     http::Response& res);
// A finite number; absent or null gives nullopt.
bool ReadOptionalNumber(const nlohmann::json& body, const char* key, std::optional<double>& out,
                        http::Response& res);
// An optional id: absent, null or the empty text give nullopt; anything but
// a UUID text answers 400.
bool ReadOptionalUUID(const nlohmann::json& body, const char* key,
                      std::optional<std::string>& out, http::Response& res);

// Checks a configuration member before it is encoded and stored: at most
// kMaxConfigDepth levels of nesting, and no NUL character in any text or
// member name (PostgreSQL's JSON type refuses them). Answers 400 and gives
// false otherwise; an absent member passes.
inline constexpr size_t kMaxConfigDepth = 32;
bool CheckConfigMember(const nlohmann::json& body, const char* key, http::Response& res);

// A configuration member, any JSON value, in its JSON text; absent and null
// give the empty value (the store's default, or the stored value on an
// update). A value CheckConfigMember refuses answers 400 and gives false.
bool ReadOptionalConfig(const nlohmann::json& body, const char* key, RawJson& out,
                        http::Response& res);

// The encoded JSON of the member `key`, empty when absent ("null" for null).
std::string MemberJSON(const nlohmann::json& body, const char* key);

}  // namespace bc::control
