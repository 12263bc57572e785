// A local OpenID Connect provider for tests (oidc_provider.py with Debian's
// python3-jwt and python3-cryptography): discovery, an authorization
// endpoint that signs the scripted user in at once, a token endpoint with
// PKCE and single-use codes, and a key set that can be rotated. Control()
// scripts the next ID token (see the script).
//
// Test code only.
#pragma once

#include <string>

#include "base/testing/peer.h"
#include "testing/python_peer.h"

namespace bc::testing {

class OIDCProvider {
 public:
  struct Options {
    std::string client_id = "brindlecot";
    std::string client_secret = "client-secret-value";
    std::string redirect_uri = "http://127.0.0.1/api/v2/auth/oidc/callback";
    std::string auth_method = "client_secret_basic";  // or "client_secret_post"
  };
  explicit OIDCProvider(Options o);
  OIDCProvider() : OIDCProvider(Options{}) {}
  bool ok() const { return peer_.ok(); }
  std::string why() const { return peer_.why(); }
  int port() const { return peer_.port(); }
  std::string issuer() const { return peer_.base(); }
  const Options& options() const { return opts_; }

  // POST /_control with `cmd`; false when the provider did not take it.
  bool Control(const nlohmann::json& cmd) const { return peer_.PostJSON("/_control", cmd); }
  // GET /_stats.
  nlohmann::json Stats() const { return peer_.GetJSON("/_stats"); }

 private:
  Options opts_;
  PythonPeer peer_;
};

}  // namespace bc::testing

// Skips the test when the provider did not start (fails it under scripts/test).
#define START_OIDC_PROVIDER(p) \
  if (!(p).ok()) BC_PEER_MISSING() << (p).why()
