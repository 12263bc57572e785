// Bearer tokens of the control server: HS256-signed JSON Web Tokens in the
// compact form, minted at sign-in and checked by the token guard.
//
// Claims are written in the order user_id, tenant_id, role, typ (left out
// when empty), sub, exp, iat. Verification accepts only HS256 under the
// server's secret, requires exp, and checks exp and nbf without leeway; a
// header or payload that names a member twice is malformed.
// Tokens are stateless: nothing about an issued token is stored.
//
// Thread-safety: all functions are pure and may run concurrently.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace bc::control {

// Token kinds and their lifetimes.
inline constexpr std::string_view kTokenAccess = "access";
inline constexpr std::string_view kTokenRefresh = "refresh";
inline constexpr std::chrono::seconds kAccessTokenLifetime{900};
inline constexpr std::chrono::seconds kRefreshTokenLifetime{604800};

// The role names; they have no order between them.
inline constexpr std::string_view kRoleViewer = "viewer";
inline constexpr std::string_view kRoleOperator = "operator";
inline constexpr std::string_view kRoleAdmin = "admin";

struct Claims {
  std::string user_id;
  std::string tenant_id;
  std::string role;
  std::string typ;  // "access" or "refresh"; the token guard admits only "access"
  std::string sub;  // the user id again
  int64_t exp = 0;  // seconds since the Unix epoch
  int64_t iat = 0;
  std::optional<int64_t> nbf;  // never written; checked when present
};

// Mints a token of kind `typ` valid for `lifetime` from now.
StatusOr<std::string> GenerateTypedToken(std::string_view user_id, std::string_view tenant_id,
                                         std::string_view role, std::string_view typ,
                                         std::chrono::seconds lifetime, std::string_view secret);
// An access token.
StatusOr<std::string> GenerateToken(std::string_view user_id, std::string_view tenant_id,
                                    std::string_view role, std::chrono::seconds lifetime,
                                    std::string_view secret);

// Verifies and decodes a token. Errors: "unexpected signing method" for any
// algorithm but HS256, "invalid token claims" for claims of the wrong shape,
// and "token is malformed: ...", "token signature is invalid", "token is
// missing required claim: exp", "token is expired", "token is not valid yet".
StatusOr<Claims> ParseToken(std::string_view token, std::string_view secret);

// The same at a given instant (seconds since the Unix epoch).
StatusOr<std::string> GenerateTypedTokenAt(std::string_view user_id, std::string_view tenant_id,
                                           std::string_view role, std::string_view typ,
                                           std::chrono::seconds lifetime, std::string_view secret,
                                           int64_t now);
StatusOr<Claims> ParseTokenAt(std::string_view token, std::string_view secret, int64_t now);

// base64url without padding.
std::string Base64URLEncode(std::string_view data);
std::optional<std::string> Base64URLDecode(std::string_view text);

}  // namespace bc::control
