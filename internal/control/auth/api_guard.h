// The guard of the /api and /api/v1 groups and the digest of presented
// keys. The tenant functions that handlers use are in control/api/tenant.h.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "http/router.h"

namespace bc::db {
class DB;
class LastUseRecorder;
}  // namespace bc::db

namespace bc::control {

// The lower-case hexadecimal SHA-256 of a presented key or token; keys are
// stored and looked up only in this form.
std::string HashKey(std::string_view key);

// Admits a request with the control secret in "X-Control-Secret" (compared
// in constant time; "authScope" = "secret", no tenant), or with a sensor API
// key in "X-API-Key" (looked up by its digest; "authScope" = "apikey",
// "apiKeySensorID", and "tenantID" when the key has a tenant). A key bound
// to a tenant refuses a different "X-Tenant-ID" with 403 "tenant mismatch";
// a key without a tenant has its "X-Tenant-ID" header removed. Other
// refusals: 401 "unauthorized" (neither), 401 "invalid API key".
http::Middleware RequireSecretOrAPIKey(std::string secret, db::DB* store, db::LastUseRecorder* recorder);

// Who a machine's credentials admit: the guard's decision without the HTTP
// request, shared with the other machine entry points (the RPC service).
struct MachineIdentity {
  std::string scope;      // "secret" or "apikey"
  std::string tenant_id;  // the key's tenant; empty for the secret or a key without one
  std::string sensor_id;  // the key's sensor; empty when bound to none
};
struct MachineRefusal {
  int status = 401;     // 401 or 403
  std::string message;  // "unauthorized", "invalid API key", "tenant mismatch"
};
std::expected<MachineIdentity, MachineRefusal> AuthenticateMachine(
    const Context& ctx, std::string_view secret, db::DB* store, db::LastUseRecorder* recorder,
    std::string_view presented_secret, std::string_view api_key, std::string_view tenant_header);

}  // namespace bc::control
