// A local OpenID Connect provider for tests (oidc_provider.py under
// /usr/bin/python3 with Debian's python3-jwt and python3-cryptography):
// discovery, an authorization endpoint that signs the scripted user in at
// once, a token endpoint with PKCE and single-use codes, and a key set that
// can be rotated. Control() scripts the next ID token (see the script).
//
// Test code only.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "sensor/plugins/testing/peers.h"

namespace bc::sso::testing {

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
  bool ok() const { return port_ != 0; }
  std::string why() const;

  int port() const { return port_; }
  std::string issuer() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const Options& options() const { return opts_; }

  // POST /_control with `cmd`; false when the provider did not take it.
  bool Control(const nlohmann::json& cmd) const;
  // GET /_stats.
  nlohmann::json Stats() const;

 private:
  Options opts_;
  plugins::testing::TempDir dir_;
  plugins::testing::Daemon daemon_;
  int port_ = 0;
};

}  // namespace bc::sso::testing

// Skips the test when the provider did not start.
#define START_OIDC_PROVIDER(p) \
  if (!(p).ok()) GTEST_SKIP() << (p).why()
