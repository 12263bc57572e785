#include "crypto/fieldcrypt.h"

#include "crypto/openssl_error.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>

#include "base/base64.h"
#include "base/quote.h"
#include "base/strings.h"

namespace bc::crypto {
namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

const Error& ErrKeyNotSet() {
  static const Error& e = *new Error(Error::New("BRINDLECOT_ENCRYPTION_KEY not set"));
  return e;
}

StatusOr<std::string> LoadKey() {
  std::string key = Getenv(kKeyEnv);
  if (key.size() != kKeySize) return Fail(ErrKeyNotSet());
  return key;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

Error OpenSSLError(std::string_view what) { return crypto::OpenSSLError("crypto", what); }

int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict standard base64 with padding: whole quads, "=" only as the last one
// or two symbols of the last quad, unused bits zero. Errors name the
// offending input byte.
StatusOr<std::string> Base64Decode(std::string_view in) {
  auto bad = [](size_t at) { return Fail(Errorf("illegal base64 data at input byte {}", at)); };
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    if (in.size() - i < 4) return bad(in.size());
    bool last = i + 4 == in.size();
    int pad = 0;
    if (last && in[i + 3] == '=') pad = in[i + 2] == '=' ? 2 : 1;
    uint32_t bits = 0;
    for (int k = 0; k < 4 - pad; ++k) {
      int v = B64Value(in[i + k]);
      if (v < 0) return bad(i + k);
      bits |= uint32_t(v) << (18 - 6 * k);
    }
    out += char(bits >> 16);
    if (pad < 2) out += char((bits >> 8) & 0xff);
    if (pad < 1) out += char(bits & 0xff);
    // Bits beyond the last whole byte must be zero.
    if ((pad == 1 && (bits & 0xff)) || (pad == 2 && (bits & 0xffff))) return bad(i + 3 - pad);
  }
  return out;
}

}  // namespace

bool IsSensitiveParam(std::string_view name) {
  return name == "password" || name == "community" || name == "auth_pass" ||
         name == "priv_pass" || name == "basic_auth_pass" || name == "secret";
}

StatusOr<std::string> Encrypt(std::string_view plaintext) {
  auto key = LoadKey();
  if (!key) return Fail(key.error());

  std::array<unsigned char, kNonceSize> nonce{};
  if (RAND_bytes(nonce.data(), int(nonce.size())) != 1) return Fail(OpenSSLError("random source"));

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(OpenSSLError("cipher context"));
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr,
                         reinterpret_cast<const unsigned char*>(key->data()), nonce.data()) != 1) {
    return Fail(OpenSSLError("cipher setup"));
  }

  std::string sealed(kNonceSize + plaintext.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  std::copy(nonce.begin(), nonce.end(), out);
  int len = 0;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), out + kNonceSize, &len,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        int(plaintext.size())) != 1) {
    return Fail(OpenSSLError("seal"));
  }
  int fin = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out + kNonceSize + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize),
                          out + kNonceSize + plaintext.size()) != 1) {
    return Fail(OpenSSLError("seal"));
  }
  return bc::Base64Encode(sealed);
}

StatusOr<std::string> Decrypt(std::string_view encrypted) {
  auto key = LoadKey();
  if (!key) return Fail(key.error());
  auto raw = Base64Decode(encrypted);
  if (!raw) return Fail(raw.error());
  if (raw->size() < kNonceSize) return Fail(Error::New("ciphertext too short"));
  static const Error& kAuthFailed = *new Error(Error::New("cipher: message authentication failed"));
  if (raw->size() < kNonceSize + kTagSize) return Fail(kAuthFailed);

  const auto* in = reinterpret_cast<const unsigned char*>(raw->data());
  size_t ct_len = raw->size() - kNonceSize - kTagSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(OpenSSLError("cipher context"));
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr,
                         reinterpret_cast<const unsigned char*>(key->data()), in) != 1) {
    return Fail(OpenSSLError("cipher setup"));
  }
  std::string plain(ct_len, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int len = 0;
  if (ct_len > 0 &&
      EVP_DecryptUpdate(ctx.get(), out, &len, in + kNonceSize, int(ct_len)) != 1) {
    return Fail(OpenSSLError("open"));
  }
  std::array<unsigned char, kTagSize> tag{};
  std::copy(in + kNonceSize + ct_len, in + raw->size(), tag.begin());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag.data()) != 1) {
    return Fail(OpenSSLError("open"));
  }
  int fin = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), out + len, &fin) != 1) {
    ERR_clear_error();
    return Fail(kAuthFailed);
  }
  return plain;
}

StatusOr<ParamMap> EncryptParams(const ParamMap& params) {
  ParamMap out = params;
  for (auto& [name, value] : out) {
    if (!IsSensitiveParam(name) || value.empty()) continue;
    auto enc = Encrypt(value);
    if (!enc) return Fail(enc.error());
    value = std::move(*enc);
  }
  return out;
}

StatusOr<ParamMap> DecryptParams(const ParamMap& params) {
  ParamMap out = params;
  for (auto& [name, value] : out) {
    if (!IsSensitiveParam(name) || value.empty()) continue;
    auto dec = Decrypt(value);
    if (!dec) {
      return Fail(Wrapf(dec.error(), "decrypt parameter {}: {}", Quote(name), dec.error()));
    }
    value = std::move(*dec);
  }
  return out;
}

}  // namespace bc::crypto
