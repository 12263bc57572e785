// UTF-8 decoding shared by the JSON writer and the quoting helper.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace bc {

// Decodes the sequence at s[i] into `cp` and gives its length, or 0 when the
// bytes there are not valid UTF-8 (overlong forms and surrogates included).
size_t DecodeRune(std::string_view s, size_t i, uint32_t& cp);

}  // namespace bc
