// Single sign-on settings that start-up reads from the environment and hands
// to the Server, and the constructors of the OpenID Connect provider and the
// SAML service provider.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "identity/ldap.h"

namespace bc::control {

// The LDAP settings are the directory check's own (identity/ldap.h).
using LDAPConfig = identity::LDAPConfig;

struct OIDCConfig {
  std::string issuer_url;
  std::string client_id;
  std::string client_secret;
  std::string redirect_url;
  std::vector<std::string> scopes;
  std::string admin_claim;
  std::string admin_value;
};

struct SAMLConfig {
  std::string entity_id;
  std::string acs_url;
  std::string idp_metadata_url;
  std::string cert_file;
  std::string key_file;
  // A value of the role or group attributes that makes an administrator
  // (exact match); empty: every SAML user is a viewer.
  std::string admin_group;
};

// Defined by the single-sign-on subsystem (internal/control/sso).
class OIDCProvider;
class SAMLMiddleware;

// Builds the OpenID Connect provider (fetches the issuer's discovery
// document). The program stops when it fails.
StatusOr<std::shared_ptr<OIDCProvider>> NewOIDCProvider(const Context& ctx, const OIDCConfig& cfg);

// Builds the SAML service-provider middleware. The program stops when it
// fails.
StatusOr<std::shared_ptr<SAMLMiddleware>> NewSAMLMiddleware(const SAMLConfig& cfg);

}  // namespace bc::control
