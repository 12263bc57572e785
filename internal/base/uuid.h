// Random version-4 UUIDs and UUID parsing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bc {

// A new random version-4 UUID in its 36-character lower-case text form.
std::string NewUUID();

// Parses a UUID text (canonical 36-character form in any letter case, with or
// without braces or "urn:uuid:", or 32 hex digits) and gives its canonical
// lower-case form; nullopt when it is not a UUID.
std::optional<std::string> ParseUUID(std::string_view s);

// The 16 bytes of a UUID text in any form ParseUUID accepts, into `out`;
// false (and `out` undefined) when it is not a UUID.
bool ParseUUIDBytes(std::string_view s, unsigned char out[16]);

// Writes the canonical 36-character lower-case text of the 16 bytes `b` to
// `out` (no terminating NUL).
void FormatUUIDBytes(const unsigned char b[16], char out[36]);

// True for a UUID text that ParseUUID accepts.
inline bool IsUUID(std::string_view s) { return ParseUUID(s).has_value(); }

// Fills `n` bytes from the system's cryptographic random source; aborts the
// process if the source fails (nothing sound can continue without it).
void RandomBytes(void* buf, size_t n);

}  // namespace bc
