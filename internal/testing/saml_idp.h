// A local SAML identity provider for tests (saml_idp.py with Debian's
// python3-lasso): metadata, and a single sign-on service that signs the
// scripted user in at once and answers the self-submitting form a browser
// would post to the service provider. Control() scripts it (see the
// script).
//
// Test code only.
#pragma once

#include <string>

#include "base/testing/peer.h"
#include "testing/python_peer.h"

namespace bc::testing {

class SAMLIdP {
 public:
  SAMLIdP() : peer_(SAML_IDP_SCRIPT, {}, "SAML identity provider") {}
  bool ok() const { return peer_.ok(); }
  std::string why() const { return peer_.why(); }
  int port() const { return peer_.port(); }
  std::string base() const { return peer_.base(); }
  std::string metadata_url() const { return base() + "/metadata"; }
  std::string entity_id() const { return base() + "/idp"; }

  // POST /_control with `cmd`; false when the IdP did not take it.
  bool Control(const nlohmann::json& cmd) const { return peer_.PostJSON("/_control", cmd); }

 private:
  PythonPeer peer_;
};

}  // namespace bc::testing

// Skips the test when the identity provider did not start (fails it under
// scripts/test).
#define START_SAML_IDP(p) \
  if (!(p).ok()) BC_PEER_MISSING() << (p).why()
