#include "sso/jwt.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "base/base64.h"

namespace bc::sso {

namespace {

Error Malformed(std::string_view what) { return Error::New("malformed token: " + std::string(what)); }

// base64url without padding, as JOSE writes it; the standard alphabet or
// padding is refused.
std::optional<std::string> B64URL(std::string_view s) {
  if (s.find_first_of("+/=") != std::string_view::npos) return std::nullopt;
  return Base64DecodeAny(s);
}

const EVP_MD* DigestFor(std::string_view alg) {
  if (alg == "RS256") return EVP_sha256();
  if (alg == "RS384") return EVP_sha384();
  if (alg == "RS512") return EVP_sha512();
  return nullptr;
}

StatusOr<std::shared_ptr<EVP_PKEY>> RSAPublicKey(const std::string& n, const std::string& e) {
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn_n(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr),
      BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn_e(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr),
      BN_free);
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                      OSSL_PARAM_BLD_free);
  if (!bn_n || !bn_e || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get())) {
    return Fail(Error::New("jwks: cannot build RSA key"));
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                 OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) <= 0 ||
      EVP_PKEY_fromdata(pctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0 || !raw) {
    return Fail(Error::New("jwks: invalid RSA key"));
  }
  return std::shared_ptr<EVP_PKEY>(raw, EVP_PKEY_free);
}

std::string TextMember(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

StatusOr<KeySet> KeySet::Parse(std::string_view json) {
  auto doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || !doc.contains("keys") || !doc["keys"].is_array()) {
    return Fail(Error::New("jwks: not a key set"));
  }
  KeySet set;
  for (const auto& k : doc["keys"]) {
    if (!k.is_object() || TextMember(k, "kty") != "RSA") continue;
    if (k.contains("use") && TextMember(k, "use") != "sig") continue;
    auto n = B64URL(TextMember(k, "n"));
    auto e = B64URL(TextMember(k, "e"));
    if (!n || !e || n->empty() || e->empty()) return Fail(Error::New("jwks: RSA key without n or e"));
    auto pkey = RSAPublicKey(*n, *e);
    if (!pkey) return Fail(pkey.error());
    set.keys_.push_back(Key{TextMember(k, "kid"), TextMember(k, "alg"), std::move(*pkey)});
  }
  return set;
}

std::vector<const EVP_PKEY*> KeySet::Candidates(std::string_view kid, bool has_kid,
                                                std::string_view alg) const {
  std::vector<const EVP_PKEY*> out;
  for (const auto& k : keys_) {
    if (has_kid && k.kid != kid) continue;
    if (!k.alg.empty() && k.alg != alg) continue;
    out.push_back(k.pkey.get());
  }
  return out;
}

bool KeySet::HasKid(std::string_view kid) const {
  for (const auto& k : keys_) {
    if (k.kid == kid) return true;
  }
  return false;
}

StatusOr<DecodedJWT> DecodeJWT(std::string_view token) {
  const size_t d1 = token.find('.');
  const size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return Fail(Malformed("not three parts"));
  }
  auto header = B64URL(token.substr(0, d1));
  auto payload = B64URL(token.substr(d1 + 1, d2 - d1 - 1));
  auto sig = B64URL(token.substr(d2 + 1));
  if (!header || !payload || !sig) return Fail(Malformed("bad base64url"));
  DecodedJWT out;
  out.header = nlohmann::json::parse(*header, nullptr, false);
  out.claims = nlohmann::json::parse(*payload, nullptr, false);
  if (!out.header.is_object()) return Fail(Malformed("header is not a JSON object"));
  if (!out.claims.is_object()) return Fail(Malformed("payload is not a JSON object"));
  out.alg = TextMember(out.header, "alg");
  if (!DigestFor(out.alg)) return Fail(Error::New("unsupported signing algorithm"));
  if (auto it = out.header.find("kid"); it != out.header.end()) {
    if (!it->is_string()) return Fail(Malformed("kid is not a text"));
    out.kid = it->get<std::string>();
    out.has_kid = true;
  }
  if (out.header.contains("crit")) return Fail(Malformed("unsupported critical header"));
  out.signing_input = std::string(token.substr(0, d2));
  out.signature = std::move(*sig);
  return out;
}

Status VerifyJWTSignature(const DecodedJWT& jwt, const KeySet& keys) {
  const EVP_MD* md = DigestFor(jwt.alg);
  if (!md) return Fail(Error::New("unsupported signing algorithm"));
  auto candidates = keys.Candidates(jwt.kid, jwt.has_kid, jwt.alg);
  if (candidates.empty()) return Fail(Error::New("no key for the token's key id"));
  for (const EVP_PKEY* key : candidates) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx) break;
    EVP_PKEY_CTX* pctx = nullptr;
    if (EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, const_cast<EVP_PKEY*>(key)) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0) {
      continue;
    }
    const int ok = EVP_DigestVerify(
        ctx.get(), reinterpret_cast<const unsigned char*>(jwt.signature.data()), jwt.signature.size(),
        reinterpret_cast<const unsigned char*>(jwt.signing_input.data()), jwt.signing_input.size());
    if (ok == 1) return Ok();
  }
  ERR_clear_error();
  return Fail(Error::New("token signature is invalid"));
}

namespace {

// A NumericDate: a JSON number, taken in whole seconds.
std::optional<int64_t> NumericDate(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  if (!(v > -1e15 && v < 1e15)) return std::nullopt;
  return static_cast<int64_t>(v);
}

}  // namespace

Status CheckIDTokenClaims(const nlohmann::json& claims, const IDTokenExpectations& want) {
  if (TextMember(claims, "iss") != want.issuer) return Fail(Error::New("wrong issuer"));

  const auto aud = claims.find("aud");
  bool aud_ok = false;
  size_t aud_count = 0;
  if (aud != claims.end() && aud->is_string()) {
    aud_ok = aud->get<std::string>() == want.audience;
    aud_count = 1;
  } else if (aud != claims.end() && aud->is_array()) {
    for (const auto& a : *aud) {
      if (a.is_string() && a.get<std::string>() == want.audience) aud_ok = true;
    }
    aud_count = aud->size();
  }
  if (!aud_ok || want.audience.empty()) return Fail(Error::New("wrong audience"));
  // A token meant for several parties names the one it was issued to.
  if (aud_count > 1 && TextMember(claims, "azp") != want.audience) {
    return Fail(Error::New("wrong authorized party"));
  }

  auto exp = NumericDate(claims, "exp");
  if (!exp) return Fail(Error::New("token is missing required claim: exp"));
  if (want.now > *exp + want.leeway) return Fail(Error::New("token is expired"));
  auto iat = NumericDate(claims, "iat");
  if (!iat) return Fail(Error::New("token is missing required claim: iat"));
  if (*iat > want.now + want.leeway) return Fail(Error::New("token is issued in the future"));
  if (claims.contains("nbf")) {
    auto nbf = NumericDate(claims, "nbf");
    if (!nbf || *nbf > want.now + want.leeway) return Fail(Error::New("token is not valid yet"));
  }

  const auto nonce = claims.find("nonce");
  if (want.nonce.empty() ? nonce != claims.end()
                         : (nonce == claims.end() || !nonce->is_string() ||
                            nonce->get<std::string>() != want.nonce)) {
    return Fail(Error::New("nonce mismatch"));
  }
  if (TextMember(claims, "sub").empty()) return Fail(Error::New("token has no subject"));
  return Ok();
}

}  // namespace bc::sso
