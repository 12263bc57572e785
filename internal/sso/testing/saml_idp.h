// A local SAML identity provider for tests (saml_idp.py under
// /usr/bin/python3 with Debian's python3-lasso): metadata, and a single
// sign-on service that signs the scripted user in at once and answers the
// self-submitting form a browser would post to the service provider.
// Control() scripts it (see the script).
//
// Test code only.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "sensor/plugins/testing/peers.h"

namespace bc::sso::testing {

class SAMLIdP {
 public:
  SAMLIdP();
  bool ok() const { return port_ != 0; }
  std::string why() const;
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string metadata_url() const { return base() + "/metadata"; }
  std::string entity_id() const { return base() + "/idp"; }

  // POST /_control with `cmd`; false when the IdP did not take it.
  bool Control(const nlohmann::json& cmd) const;

 private:
  plugins::testing::TempDir dir_;
  plugins::testing::Daemon daemon_;
  int port_ = 0;
};

}  // namespace bc::sso::testing

#define START_SAML_IDP(p) \
  if (!(p).ok()) GTEST_SKIP() << (p).why()
