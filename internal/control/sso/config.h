// Single sign-on settings that start-up reads from the environment and hands
// to the Server, and the constructors of the OpenID Connect provider and the
// SAML service provider.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "identity/ldap.h"
#include "sso/oidc.h"
#include "sso/saml.h"

namespace bc::control {

// The LDAP settings are the directory check's own (identity/ldap.h).
using LDAPConfig = identity::LDAPConfig;

// OpenID Connect and SAML settings are the sign-on engines' own
// (sso/oidc.h, sso/saml.h).
using OIDCConfig = sso::OIDCSettings;
using SAMLConfig = sso::SAMLSettings;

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
