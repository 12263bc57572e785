// The OpenID Connect provider as the Server keeps it: the relying party of
// the sign-in (sso/oidc.h) and the states already redeemed, so that a
// callback cannot be replayed on this server.
//
// Made once at start-up (NewOIDCProvider, config.h); the handlers in
// oidc.cc only read it and use its locked set.
#pragma once

#include <memory>

#include "control/sso/config.h"
#include "sso/flow.h"
#include "sso/oidc.h"

namespace bc::control {

class OIDCProvider {
 public:
  explicit OIDCProvider(std::unique_ptr<sso::OIDCClient> client) : client_(std::move(client)) {}
  sso::OIDCClient& client() { return *client_; }
  sso::OnceSet& spent_states() { return spent_; }

 private:
  std::unique_ptr<sso::OIDCClient> client_;
  sso::OnceSet spent_;
};

// The flow cookie of a sign-in in progress: the sealed state, nonce and
// PKCE verifier, sent back only to the OpenID Connect routes.
inline constexpr std::string_view kOIDCFlowCookie = "brindlecot_oidc_flow";
// How long a browser has between the login route and the callback.
inline constexpr std::chrono::seconds kOIDCFlowLifetime{600};

}  // namespace bc::control
