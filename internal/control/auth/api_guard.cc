#include "control/auth/api_guard.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "control/api/caller.h"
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

std::expected<MachineIdentity, MachineRefusal> AuthenticateMachine(
    const Context& ctx, std::string_view secret, db::DB* store, db::LastUseRecorder* recorder,
    std::string_view presented_secret, std::string_view api_key, std::string_view tenant_header) {
  if (SecretMatches(presented_secret, secret)) return MachineIdentity{std::string(kAuthScopeSecret), "", ""};
  if (api_key.empty()) return std::unexpected(MachineRefusal{401, "unauthorized"});
  if (store == nullptr) return std::unexpected(MachineRefusal{401, "invalid API key"});
  auto ident = db::APIKeyVerify(*store, ctx, HashKey(api_key), recorder);
  if (!ident) return std::unexpected(MachineRefusal{401, "invalid API key"});
  if (!tenant_header.empty() && !ident->tenant_id.empty() && tenant_header != ident->tenant_id) {
    return std::unexpected(MachineRefusal{403, "tenant mismatch"});
  }
  return MachineIdentity{std::string(kAuthScopeAPIKey), ident->tenant_id, ident->sensor_id};
}

http::Middleware RequireSecretOrAPIKey(std::string secret, db::DB* store, db::LastUseRecorder* recorder) {
  return [secret = std::move(secret), store, recorder](http::Request& req, http::Response& res, http::Next next) {
    auto who = AuthenticateMachine(req.ctx, secret, store, recorder, req.Header("X-Control-Secret"),
                                   req.Header("X-API-Key"), req.Header("X-Tenant-ID"));
    if (!who) {
      res.Error(who.error().status, who.error().message);
      return;
    }
    req.SetValue(caller_key::kAuthScope, who->scope);
    if (who->scope == kAuthScopeAPIKey) {
      if (!who->tenant_id.empty()) {
        req.SetValue(caller_key::kTenantID, who->tenant_id);
      } else {
        req.DeleteHeader("X-Tenant-ID");
      }
      req.SetValue(caller_key::kAPIKeySensorID, who->sensor_id);
    }
    next();
  };
}

}  // namespace bc::control
