// The OpenID Connect relying party of the control server: the provider's
// discovery document, the authorization-code flow with PKCE (S256), state
// and nonce, and the ID token's checks against the provider's key set.
//
// Discover runs once at start-up. AuthURL and Exchange run on the sign-in
// handlers' threads, concurrently. The key set is fetched on first use and
// fetched again when a token names a key id that the cached set lacks (the
// provider rotated its keys), at most once per `jwks_refetch_interval`, so a
// stream of tokens with invented key ids cannot make the server hammer the
// provider.
//
// Error texts name the step ("oidc: code exchange failed: ...") and never
// carry the code, a token or the client secret.
//
// Thread-safety: safe for concurrent use after Discover.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "sso/jwt.h"

namespace bc::sso {

struct OIDCSettings {
  std::string issuer_url;
  std::string client_id;
  std::string client_secret;
  std::string redirect_url;
  std::vector<std::string> scopes;  // empty: "openid", "email", "profile"
  std::string admin_claim;
  std::string admin_value;
  // Each request to the provider; the sign-in's own context may end sooner.
  std::chrono::milliseconds http_timeout{10000};
  std::chrono::seconds jwks_refetch_interval{30};
};

// The one-time values of one sign-in: the state and nonce sent to the
// provider, and the PKCE verifier kept by the browser's flow cookie.
struct OIDCFlow {
  std::string state;     // 32 random bytes, base64url
  std::string nonce;     // 32 random bytes, base64url
  std::string verifier;  // 32 random bytes, base64url (43 characters)
  // Fresh values from the cryptographic random source.
  static StatusOr<OIDCFlow> New();
  // base64url(SHA-256(verifier)).
  std::string Challenge() const;
};

struct OIDCIdentity {
  std::string subject;
  std::string email;  // empty when the token has no text "email"
  std::string name;   // "name", else "preferred_username", else empty
  std::string role;   // "admin" or "viewer"
};

class OIDCClient {
 public:
  // Fetches the discovery document of the issuer, which must name the same
  // issuer and an authorization, token and key-set endpoint.
  // "oidc: provider discovery for <issuer>: ...".
  static StatusOr<std::unique_ptr<OIDCClient>> Discover(const Context& ctx, OIDCSettings settings);

  // The provider's authorization address for the code flow with this
  // client, redirect address, scopes, state, nonce and PKCE challenge.
  std::string AuthURL(const OIDCFlow& flow) const;

  // Redeems the code with the PKCE verifier, verifies the ID token (RSA
  // signature by the provider's keys, issuer, audience, expiry, nonce) and
  // reads the identity.
  StatusOr<OIDCIdentity> Exchange(const Context& ctx, const std::string& code,
                                  const std::string& verifier, const std::string& nonce);

  // "admin" when the admin claim holds the admin value (a text equal to it,
  // or a list with such a text); else "viewer".
  std::string ResolveRole(const nlohmann::json& claims) const;

  const OIDCSettings& settings() const { return settings_; }
  // How often the key set was fetched (tests watch the refetch bound).
  int jwks_fetches() const;

 private:
  explicit OIDCClient(OIDCSettings s) : settings_(std::move(s)) {}
  // The key set to check a token with key id `kid` against, fetched when
  // none is cached or when the cached one lacks the kid and the interval
  // allows.
  StatusOr<std::shared_ptr<const KeySet>> Keys(const Context& ctx, const DecodedJWT& jwt);

  OIDCSettings settings_;
  std::string authorization_endpoint_;
  std::string token_endpoint_;
  std::string jwks_uri_;
  bool client_secret_post_ = false;

  mutable std::mutex mu_;
  std::shared_ptr<const KeySet> keys_;
  std::optional<std::chrono::steady_clock::time_point> last_fetch_;
  int fetches_ = 0;
};

// Percent-encoding of a query component (RFC 3986 unreserved characters
// stay as they are).
std::string QueryEscape(std::string_view s);

}  // namespace bc::sso
