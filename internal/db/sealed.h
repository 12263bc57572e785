// Secrets kept in text columns: sealed with the field key of
// crypto/fieldcrypt.h and marked "enc:" in front of the sealed text. Used by
// the notification channels' credentials and the webhook secrets.
//
// A stored text without the mark is read as it stands (rows written before
// sealing existed). Error texts name the secret by its label only, never its
// value.
//
// Thread-safety: stateless.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace bc::db {

// "enc:" followed by the sealed value. Errors: "encrypt <label>: %w".
StatusOr<std::string> SealStored(std::string_view label, std::string_view value);

// The value of a stored text, opened when it carries the mark. Errors:
// "decrypt <label>: %w" (wrong key, damaged text, no key).
StatusOr<std::string> OpenStored(std::string_view label, std::string_view stored);

}  // namespace bc::db
