// The SAML constructor of a build without SAML sign-on: a configured SAML
// method cannot be set up, and start-up stops with the reason.
#include "control/sso/config.h"

namespace bc::control {

StatusOr<std::shared_ptr<SAMLMiddleware>> NewSAMLMiddleware(const SAMLConfig&) {
  return Fail(Error::New("saml: SAML sign-on is not part of this build"));
}

}  // namespace bc::control
