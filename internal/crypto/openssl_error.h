// The text of OpenSSL's last error, for the tree's own error values.
//
// Thread-safety: reads and clears the calling thread's OpenSSL error queue.
#pragma once

#include <string_view>

#include "base/error.h"

namespace bc::crypto {

// "<prefix>: <what>: <OpenSSL's text>", or "<prefix>: <what>" when OpenSSL
// queued no error. Clears the queue.
Error OpenSSLError(std::string_view prefix, std::string_view what);

}  // namespace bc::crypto
