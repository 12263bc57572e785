#include "crypto/mac.h"

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace bc::crypto {

namespace {

// The two keyed digest states of HMAC-SHA256 for one key, hashed once per
// thread and key: a check then copies them rather than looking the digest up
// and keying it again on every token.
class HmacKeyed {
 public:
  HmacKeyed() = default;
  HmacKeyed(const HmacKeyed&) = delete;
  HmacKeyed& operator=(const HmacKeyed&) = delete;
  ~HmacKeyed() {
    EVP_MD_CTX_free(inner_);
    EVP_MD_CTX_free(outer_);
    EVP_MD_CTX_free(work_);
    OPENSSL_cleanse(key_.data(), key_.size());
  }

  // The MAC of `data`; empty when the digest fails.
  std::string Mac(std::string_view key, std::string_view data) {
    if (!Keyed(key)) return {};
    unsigned char inner[EVP_MAX_MD_SIZE];
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int inner_len = 0, len = 0;
    if (EVP_MD_CTX_copy_ex(work_, inner_) != 1 || EVP_DigestUpdate(work_, data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(work_, inner, &inner_len) != 1 || EVP_MD_CTX_copy_ex(work_, outer_) != 1 ||
        EVP_DigestUpdate(work_, inner, inner_len) != 1 || EVP_DigestFinal_ex(work_, mac, &len) != 1) {
      ready_ = false;
      return {};
    }
    return std::string(reinterpret_cast<char*>(mac), len);
  }

 private:
  static constexpr size_t kBlock = 64;

  bool Keyed(std::string_view key) {
    if (ready_ && key_ == key) return true;
    ready_ = false;
    if (!inner_) inner_ = EVP_MD_CTX_new();
    if (!outer_) outer_ = EVP_MD_CTX_new();
    if (!work_) work_ = EVP_MD_CTX_new();
    if (!inner_ || !outer_ || !work_) return false;
    unsigned char k[kBlock] = {};
    if (key.size() > kBlock) {
      unsigned int n = 0;
      if (EVP_Digest(key.data(), key.size(), k, &n, EVP_sha256(), nullptr) != 1) return false;
    } else {
      std::copy(key.begin(), key.end(), k);
    }
    unsigned char ipad[kBlock], opad[kBlock];
    for (size_t i = 0; i < kBlock; ++i) {
      ipad[i] = static_cast<unsigned char>(k[i] ^ 0x36);
      opad[i] = static_cast<unsigned char>(k[i] ^ 0x5c);
    }
    bool ok = EVP_DigestInit_ex(inner_, EVP_sha256(), nullptr) == 1 &&
              EVP_DigestUpdate(inner_, ipad, kBlock) == 1 &&
              EVP_DigestInit_ex(outer_, EVP_sha256(), nullptr) == 1 &&
              EVP_DigestUpdate(outer_, opad, kBlock) == 1;
    OPENSSL_cleanse(k, sizeof k);
    OPENSSL_cleanse(ipad, sizeof ipad);
    OPENSSL_cleanse(opad, sizeof opad);
    if (!ok) return false;
    OPENSSL_cleanse(key_.data(), key_.size());
    key_.assign(key);
    ready_ = true;
    return true;
  }

  EVP_MD_CTX* inner_ = nullptr;
  EVP_MD_CTX* outer_ = nullptr;
  EVP_MD_CTX* work_ = nullptr;
  std::string key_;
  bool ready_ = false;
};

}  // namespace

std::string HmacSha256(std::string_view key, std::string_view data) {
  thread_local HmacKeyed keyed;
  if (std::string mac = keyed.Mac(key, data); !mac.empty()) return mac;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An empty key is a valid HMAC key; OpenSSL wants a non-null pointer for it.
  static const unsigned char kNoKey = 0;
  const void* k = key.empty() ? &kNoKey : static_cast<const void*>(key.data());
  HMAC(EVP_sha256(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

std::string HmacSha256Hex(std::string_view key, std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string raw = HmacSha256(key, data);
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace bc::crypto
