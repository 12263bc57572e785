#include "webhooks/testing/signature.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace bc::webhooks::testing {

Signature CheckSignature(const bc::testing::HttpRequest& req, const std::string& secret) {
  auto it = req.headers.find("x-brindlecot-signature");
  if (it == req.headers.end()) return Signature::kAbsent;
  const std::string& value = it->second;
  if (value.size() != 7 + 64 || value.compare(0, 7, "sha256=") != 0) return Signature::kInvalid;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(req.body.data()), req.body.size(), mac, &len);
  char hex[2 * EVP_MAX_MD_SIZE + 1];
  for (unsigned i = 0; i < len; ++i) snprintf(hex + 2 * i, 3, "%02x", mac[i]);
  if (len != 32 || CRYPTO_memcmp(hex, value.data() + 7, 64) != 0) return Signature::kInvalid;
  return Signature::kValid;
}

}  // namespace bc::webhooks::testing
