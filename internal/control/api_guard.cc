#include "control/api_guard.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "db/apikeys.h"

namespace bc::control {

std::string HashKey(std::string_view key) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

namespace {

bool SecretMatches(std::string_view presented, std::string_view secret) {
  if (presented.size() != secret.size() || secret.empty()) return false;
  return CRYPTO_memcmp(presented.data(), secret.data(), secret.size()) == 0;
}

}  // namespace

Middleware RequireSecretOrAPIKey(std::string secret, db::DB* store, db::LastUseRecorder* recorder) {
  return [secret = std::move(secret), store, recorder](Request& req, Response& res, Next next) {
    if (SecretMatches(req.Header("X-Control-Secret"), secret)) {
      req.SetValue("authScope", "secret");
      next();
      return;
    }
    std::string key = req.Header("X-API-Key");
    if (key.empty()) {
      res.Error(401, "unauthorized");
      return;
    }
    if (store == nullptr) {
      res.Error(401, "invalid API key");
      return;
    }
    auto ident = db::APIKeyVerify(*store, req.ctx, HashKey(key), recorder);
    if (!ident) {
      res.Error(401, "invalid API key");
      return;
    }
    std::string header_tenant = req.Header("X-Tenant-ID");
    if (!header_tenant.empty() && !ident->tenant_id.empty() && header_tenant != ident->tenant_id) {
      res.Error(403, "tenant mismatch");
      return;
    }
    if (!ident->tenant_id.empty()) {
      req.SetValue("tenantID", ident->tenant_id);
    } else {
      req.DeleteHeader("X-Tenant-ID");
    }
    req.SetValue("authScope", "apikey");
    req.SetValue("apiKeySensorID", ident->sensor_id);
    next();
  };
}

std::pair<std::string, bool> TenantFromHeader(const Request& req) {
  std::string t = req.Header("X-Tenant-ID");
  if (t.empty()) return {"", false};
  return {std::move(t), true};
}

std::pair<std::string, bool> TenantFromContext(const Request& req) {
  auto v = req.Value("tenantID");
  if (!v || v->empty()) return {"", false};
  return {std::move(*v), true};
}

std::pair<std::string, bool> MustTenantFromHeader(const Request& req, Response& res) {
  if (auto h = TenantFromHeader(req); h.second) return h;
  if (auto c = TenantFromContext(req); c.second) return c;
  res.Error(401, "tenant not identified");
  return {"", false};
}

std::pair<std::string, bool> MustTenantFromContext(const Request& req, Response& res) {
  if (auto c = TenantFromContext(req); c.second) return c;
  res.Error(401, "tenant not identified");
  return {"", false};
}

}  // namespace bc::control
