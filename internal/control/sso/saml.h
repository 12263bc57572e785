// The SAML service provider as the Server keeps it (sso/saml.h), made once
// at start-up by NewSAMLMiddleware (config.h); the handlers in saml.cc use
// it concurrently.
#pragma once

#include <memory>

#include "control/sso/config.h"
#include "sso/saml.h"

namespace bc::control {

class SAMLMiddleware {
 public:
  explicit SAMLMiddleware(std::unique_ptr<sso::SAMLServiceProvider> sp) : sp_(std::move(sp)) {}
  sso::SAMLServiceProvider& sp() { return *sp_; }

 private:
  std::unique_ptr<sso::SAMLServiceProvider> sp_;
};

}  // namespace bc::control
