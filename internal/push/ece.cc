#include "push/ece.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "crypto/mac.h"

namespace bc::push {

namespace {

// HKDF-Expand for one block of output (L <= 32), the only length used here.
std::string Expand(std::string_view prk, std::string_view info, size_t len) {
  std::string t = crypto::HmacSha256(prk, std::string(info) + '\x01');
  t.resize(len);
  return t;
}

std::string Extract(std::string_view salt, std::string_view ikm) { return crypto::HmacSha256(salt, ikm); }

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

StatusOr<std::string> SealGcm(std::string_view key, std::string_view nonce, std::string_view plain) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  std::string out(plain.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, fin = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u(key), u(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o, &len, u(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), o + len + fin) != 1) {
    return Fail(Error::New("aes-128-gcm encryption failed"));
  }
  return out;
}

}  // namespace

StatusOr<std::string> Encrypt(std::string_view payload, std::string_view ua_public, std::string_view auth,
                              const EceInputs& in) {
  if (in.body_size > 0 && payload.size() > in.body_size - kHeaderSize - kTagSize - 1) {
    return Fail(Error::New("payload has exceeded the maximum length"));
  }
  if (auth.size() != 16) return Fail(Errorf("auth secret must be 16 bytes, got {}", auth.size()));
  auto ua = P256Key::FromPublic(ua_public);
  if (!ua) return Fail(ua.error());

  StatusOr<P256Key> fresh = in.sender_key ? StatusOr<P256Key>(*in.sender_key) : P256Key::Generate();
  if (!fresh) return Fail(fresh.error());
  const P256Key& as = *fresh;
  auto shared = as.Agree(*ua);
  if (!shared) return Fail(shared.error());

  std::string salt = in.salt;
  if (salt.empty()) {
    salt.resize(16);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), 16) != 1) {
      return Fail(Error::New("random source failed"));
    }
  }

  // RFC 8291 section 3.4: the input keying material from ECDH and the
  // authentication secret, then RFC 8188's content key and nonce.
  std::string key_info = std::string("WebPush: info") + '\0' + std::string(ua_public) + as.public_point();
  std::string ikm = Expand(Extract(auth, *shared), key_info, 32);
  std::string prk = Extract(salt, ikm);
  std::string cek = Expand(prk, std::string("Content-Encoding: aes128gcm") + '\0', 16);
  std::string nonce = Expand(prk, std::string("Content-Encoding: nonce") + '\0', 12);

  std::string plain(payload);
  plain.push_back('\x02');  // the last (and only) record
  if (in.body_size > 0) plain.resize(in.body_size - kHeaderSize - kTagSize, '\0');
  auto sealed = SealGcm(cek, nonce, plain);
  if (!sealed) return Fail(sealed.error());

  std::string body;
  body.reserve(kHeaderSize + sealed->size());
  body += salt;
  body.push_back(static_cast<char>((kRecordSize >> 24) & 0xff));
  body.push_back(static_cast<char>((kRecordSize >> 16) & 0xff));
  body.push_back(static_cast<char>((kRecordSize >> 8) & 0xff));
  body.push_back(static_cast<char>(kRecordSize & 0xff));
  body.push_back(static_cast<char>(65));
  body += as.public_point();
  body += *sealed;
  return body;
}

}  // namespace bc::push
