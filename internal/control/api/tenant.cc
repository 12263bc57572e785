#include "control/api/tenant.h"

#include "control/api/caller.h"

namespace bc::control {

Caller CallerOf(const http::Request& req) {
  return Caller{
      .user_id = req.Value(caller_key::kUserID),
      .tenant_id = req.Value(caller_key::kTenantID),
      .role = req.Value(caller_key::kRole),
      .auth_scope = req.Value(caller_key::kAuthScope),
      .api_key_sensor_id = req.Value(caller_key::kAPIKeySensorID),
  };
}

std::pair<std::string, bool> TenantFromHeader(const http::Request& req) {
  std::string t = req.Header("X-Tenant-ID");
  if (t.empty()) return {"", false};
  return {std::move(t), true};
}

std::pair<std::string, bool> TenantFromContext(const http::Request& req) {
  auto v = req.Value(caller_key::kTenantID);
  if (!v || v->empty()) return {"", false};
  return {std::move(*v), true};
}

std::pair<std::string, bool> MustTenantFromHeader(const http::Request& req, http::Response& res) {
  if (auto h = TenantFromHeader(req); h.second) return h;
  if (auto c = TenantFromContext(req); c.second) return c;
  res.Error(401, "tenant not identified");
  return {"", false};
}

std::pair<std::string, bool> MustTenantFromContext(const http::Request& req, http::Response& res) {
  if (auto c = TenantFromContext(req); c.second) return c;
  res.Error(401, "tenant not identified");
  return {"", false};
}

}  // namespace bc::control
