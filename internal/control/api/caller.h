// Who a request comes from: the request-context entries that the guards
// store (control/auth) and handlers read, by name constant, and the typed
// record of all of them.
//
// Writers: the token guard (user, tenant, role), the machine guard of /api
// and /api/v1 (scope, the API key's sensor, its tenant). An entry no guard
// stored is absent (nullopt), never an empty default: a handler decides what
// absence means where it reads it.
//
// Thread-safety: a Request belongs to the one worker that runs its chain.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bc::http {
class Request;
}  // namespace bc::http

namespace bc::control {

// The names under which the guards store the caller.
namespace caller_key {
inline constexpr std::string_view kUserID = "userID";
inline constexpr std::string_view kTenantID = "tenantID";
inline constexpr std::string_view kRole = "role";
inline constexpr std::string_view kAuthScope = "authScope";            // "secret" or "apikey"
inline constexpr std::string_view kAPIKeySensorID = "apiKeySensorID";  // the key's sensor
}  // namespace caller_key

// The values of the machine guard's scope entry.
inline constexpr std::string_view kAuthScopeSecret = "secret";
inline constexpr std::string_view kAuthScopeAPIKey = "apikey";

struct Caller {
  std::optional<std::string> user_id;
  std::optional<std::string> tenant_id;
  std::optional<std::string> role;
  std::optional<std::string> auth_scope;
  std::optional<std::string> api_key_sensor_id;
};

// The caller as the guards of the request's chain stored it.
Caller CallerOf(const http::Request& req);

}  // namespace bc::control
