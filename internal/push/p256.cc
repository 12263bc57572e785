#include "push/p256.h"

#include "crypto/openssl_error.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

namespace bc::push {

namespace {

template <typename T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX, EVP_MD_CTX_free>>;
using Bn = std::unique_ptr<BIGNUM, Free<BIGNUM, BN_clear_free>>;
using BnCtx = std::unique_ptr<BN_CTX, Free<BN_CTX, BN_CTX_free>>;
using Group = std::unique_ptr<EC_GROUP, Free<EC_GROUP, EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, Free<EC_POINT, EC_POINT_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Free<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Free<OSSL_PARAM, OSSL_PARAM_free>>;
using Sig = std::unique_ptr<ECDSA_SIG, Free<ECDSA_SIG, ECDSA_SIG_free>>;

constexpr char kGroup[] = "prime256v1";

Error OpenSSLError(std::string_view what) { return crypto::OpenSSLError("p256", what); }

std::shared_ptr<EVP_PKEY> Own(EVP_PKEY* p) { return std::shared_ptr<EVP_PKEY>(p, EVP_PKEY_free); }

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Builds a key from OpenSSL parameters (group, public point, maybe private).
StatusOr<std::shared_ptr<EVP_PKEY>> FromData(std::string_view point, const BIGNUM* priv) {
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroup, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) ||
      (priv && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv))) {
    return Fail(OpenSSLError("key parameters"));
  }
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return Fail(OpenSSLError("key import"));
  }
  return Own(pkey);
}

StatusOr<std::string> PublicOf(EVP_PKEY* pkey) {
  std::string out(65, '\0');
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, reinterpret_cast<unsigned char*>(out.data()),
                                      out.size(), &len) != 1 ||
      len != 65) {
    return Fail(OpenSSLError("public point"));
  }
  return out;
}

}  // namespace

StatusOr<P256Key> P256Key::FromPrivate(std::string_view scalar) {
  if (scalar.size() != 32) return Fail(Errorf("p256: private key must be 32 bytes, got {}", scalar.size()));
  Bn priv(BN_bin2bn(Bytes(scalar), static_cast<int>(scalar.size()), nullptr));
  Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  BnCtx bn_ctx(BN_CTX_new());
  if (!priv || !group || !bn_ctx) return Fail(OpenSSLError("allocation"));
  if (BN_is_zero(priv.get()) || BN_cmp(priv.get(), EC_GROUP_get0_order(group.get())) >= 0) {
    return Fail(Error::New("p256: private key out of range"));
  }
  Point pub(EC_POINT_new(group.get()));
  std::string point(65, '\0');
  if (!pub || EC_POINT_mul(group.get(), pub.get(), priv.get(), nullptr, nullptr, bn_ctx.get()) != 1 ||
      EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED,
                         reinterpret_cast<unsigned char*>(point.data()), point.size(), bn_ctx.get()) != 65) {
    return Fail(OpenSSLError("public point"));
  }
  auto pkey = FromData(point, priv.get());
  if (!pkey) return Fail(pkey.error());
  P256Key k;
  k.pkey_ = std::move(*pkey);
  k.public_ = std::move(point);
  return k;
}

StatusOr<P256Key> P256Key::FromPublic(std::string_view point) {
  if (point.size() != 65 || point[0] != 0x04) {
    return Fail(Errorf("p256: public key must be a 65-byte uncompressed point, got {} bytes", point.size()));
  }
  auto pkey = FromData(point, nullptr);
  if (!pkey) return Fail(Error::New("p256: public key is not a point on the curve"));
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey->get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    ERR_clear_error();
    return Fail(Error::New("p256: public key is not a point on the curve"));
  }
  P256Key k;
  k.pkey_ = std::move(*pkey);
  k.public_ = std::string(point);
  return k;
}

StatusOr<P256Key> P256Key::Generate() {
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!raw) return Fail(OpenSSLError("key generation"));
  P256Key k;
  k.pkey_ = Own(raw);
  auto pub = PublicOf(raw);
  if (!pub) return Fail(pub.error());
  k.public_ = std::move(*pub);
  return k;
}

StatusOr<std::string> P256Key::Agree(const P256Key& peer) const {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey_.get(), nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.pkey_.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
    return Fail(OpenSSLError("ECDH"));
  }
  std::string secret(len, '\0');
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(secret.data()), &len) != 1) {
    return Fail(OpenSSLError("ECDH"));
  }
  secret.resize(len);
  return secret;
}

StatusOr<std::string> P256Key::SignES256(std::string_view data) const {
  MdCtx md(EVP_MD_CTX_new());
  size_t len = 0;
  if (!md || EVP_DigestSignInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, pkey_.get(), nullptr) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, Bytes(data), data.size()) != 1) {
    return Fail(OpenSSLError("sign"));
  }
  std::string der(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len, Bytes(data), data.size()) != 1) {
    return Fail(OpenSSLError("sign"));
  }
  const unsigned char* p = Bytes(der);
  Sig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) return Fail(OpenSSLError("signature"));
  std::string raw(64, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out + 32, 32) != 32) {
    return Fail(OpenSSLError("signature"));
  }
  return raw;
}

}  // namespace bc::push
