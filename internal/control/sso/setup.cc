// The sign-on constructors of a build without the single-sign-on subsystem:
// a configured method cannot be set up, and start-up stops with the reason.
#include "control/sso/config.h"

namespace bc::control {

StatusOr<std::shared_ptr<OIDCProvider>> NewOIDCProvider(const Context&, const OIDCConfig& cfg) {
  return Fail(Errorf("oidc: provider discovery for {}: OpenID Connect sign-on is not part of this build",
                     cfg.issuer_url));
}

StatusOr<std::shared_ptr<SAMLMiddleware>> NewSAMLMiddleware(const SAMLConfig&) {
  return Fail(Error::New("saml: SAML sign-on is not part of this build"));
}

}  // namespace bc::control
