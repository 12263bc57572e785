#include "crypto/openssl_error.h"

#include <openssl/err.h>

namespace bc::crypto {

Error OpenSSLError(std::string_view prefix, std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Errorf("{}: {}", prefix, what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Errorf("{}: {}: {}", prefix, what, buf);
}

}  // namespace bc::crypto
