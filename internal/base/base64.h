// Base64 texts of binary values: the URL-safe form without padding that
// tokens and Web Push keys travel in, the standard padded form (sealed
// fields, HTTP basic credentials), and a reader for keys that browsers
// and operators hand over in either alphabet.
//
// Thread-safety: stateless.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bc {

// URL-safe alphabet ("-" and "_"), no trailing "=".
std::string Base64URLEncode(std::string_view data);

// Standard alphabet ("+" and "/"), padded with "=" to whole quads.
std::string Base64Encode(std::string_view data);

// Reads the standard or the URL-safe alphabet (not both in one text), with
// or without the trailing "=" signs. nullopt for any other character, padding
// anywhere but at the end, a length no encoding has, or unused bits that are
// not zero.
std::optional<std::string> Base64DecodeAny(std::string_view text);

}  // namespace bc
