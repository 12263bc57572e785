// Checks of the account texts that clients send: user names, e-mail
// addresses and role names. Each refusal carries a message fit for a 400
// answer and tests as ErrInvalidAccountInput.
//
// Thread-safety: stateless.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace bc::identity {

inline constexpr size_t kMaxUsernameBytes = 255;
// The longest address SMTP carries (RFC 5321: a 256-octet path, brackets
// included).
inline constexpr size_t kMaxEmailBytes = 254;

const Error& ErrInvalidAccountInput();

// 1 to 255 bytes of valid UTF-8 without control characters.
Status CheckUsername(std::string_view username);

// A plain address "local@domain": printable ASCII or UTF-8 without blanks,
// control characters (so never CR, LF or NUL), quotes, angle brackets,
// commas or semicolons; one "@"; no empty, leading, trailing or doubled
// dots; a domain of letters, digits, hyphens and dots (or UTF-8), each label
// 1 to 63 bytes and not beginning or ending with a hyphen; at most 254
// bytes, the local part at most 64.
Status CheckEmail(std::string_view email);

// The role names; they have no order between them.
inline constexpr std::string_view kRoleViewer = "viewer";
inline constexpr std::string_view kRoleOperator = "operator";
inline constexpr std::string_view kRoleAdmin = "admin";

// One of the three role names, exactly (letter case counts).
bool IsValidRole(std::string_view role);
// The message of an invalid role.
inline constexpr std::string_view kInvalidRoleMessage =
    "invalid role \xe2\x80\x94 must be one of viewer, operator, admin";

}  // namespace bc::identity
