#include "sso/jwt.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "base/base64.h"
#include "crypto/mac.h"

namespace bc::sso {
namespace {

// An RSA key of the test's own, with its JWK and a signer.
class TestKey {
 public:
  TestKey() {
    pkey_.reset(EVP_RSA_gen(2048));
  }
  nlohmann::json JWK(const std::string& kid, const std::string& alg = "") const {
    nlohmann::json k = {{"kty", "RSA"}, {"n", Param(OSSL_PKEY_PARAM_RSA_N)},
                        {"e", Param(OSSL_PKEY_PARAM_RSA_E)}, {"use", "sig"}};
    if (!kid.empty()) k["kid"] = kid;
    if (!alg.empty()) k["alg"] = alg;
    return k;
  }
  std::string Sign(const std::string& input, const EVP_MD* md = EVP_sha256()) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t len = 0;
    EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, pkey_.get());
    EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                   input.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    sig.resize(len);
    return sig;
  }
  std::string Param(const char* name) const {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(pkey_.get(), name, &bn);
    std::string raw(BN_num_bytes(bn), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(raw.data()));
    BN_free(bn);
    return Base64URLEncode(raw);
  }

 private:
  struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  };
  std::unique_ptr<EVP_PKEY, Free> pkey_;
};

std::string Part(const nlohmann::json& j) { return Base64URLEncode(j.dump()); }

std::string Token(const TestKey& key, const nlohmann::json& header, const nlohmann::json& claims,
                  const EVP_MD* md = EVP_sha256()) {
  std::string input = Part(header) + "." + Part(claims);
  return input + "." + Base64URLEncode(key.Sign(input, md));
}

KeySet Keys(const nlohmann::json& jwks) {
  auto set = KeySet::Parse(jwks.dump());
  EXPECT_TRUE(set) << set.error().Message();
  return set ? *set : KeySet();
}

Status Verify(const std::string& token, const KeySet& keys) {
  auto jwt = DecodeJWT(token);
  if (!jwt) return Fail(jwt.error());
  return VerifyJWTSignature(*jwt, keys);
}

TEST(IDTokenSignature, OnlyTheProvidersRSAKeysVerify) {
  TestKey k1, k2;
  const nlohmann::json claims = {{"sub", "u1"}};
  const KeySet keys = Keys({{"keys", {k1.JWK("k1"), k2.JWK("k2", "RS512")}}});
  const std::string good = Token(k1, {{"alg", "RS256"}, {"kid", "k1"}}, claims);
  const std::string input = Part({{"alg", "HS256"}, {"kid", "k1"}}) + "." + Part(claims);

  struct Case {
    const char* name;
    std::string token;
    std::string error;  // empty: verifies
  } cases[] = {
      {"signed by the named key", good, ""},
      {"RS384 by the named key", Token(k1, {{"alg", "RS384"}, {"kid", "k1"}}, claims, EVP_sha384()), ""},
      {"RS512 where the key demands it", Token(k2, {{"alg", "RS512"}, {"kid", "k2"}}, claims, EVP_sha512()), ""},
      {"no kid: every key is tried", Token(k2, {{"alg", "RS512"}}, claims, EVP_sha512()), ""},
      {"unsigned", Part({{"alg", "none"}}) + "." + Part(claims) + ".", "unsupported signing algorithm"},
      {"HMAC keyed with the public modulus", input + "." + Base64URLEncode(crypto::HmacSha256(k1.Param(OSSL_PKEY_PARAM_RSA_N), input)),
       "unsupported signing algorithm"},
      {"another key under the kid", Token(k2, {{"alg", "RS256"}, {"kid", "k1"}}, claims), "token signature is invalid"},
      {"unknown kid", Token(k1, {{"alg", "RS256"}, {"kid", "k9"}}, claims), "no key for the token's key id"},
      {"algorithm the key does not allow", Token(k2, {{"alg", "RS256"}, {"kid", "k2"}}, claims), "no key for the token's key id"},
      {"payload changed after signing",
       good.substr(0, good.find('.') + 1) + Part({{"sub", "admin"}}) + good.substr(good.rfind('.')),
       "token signature is invalid"},
  };
  for (const auto& c : cases) {
    auto st = Verify(c.token, keys);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.error) << c.name;
    }
  }
}

TEST(IDTokenSignature, MalformedTokensAndKeySetsAreErrorsNotCrashes) {
  for (const std::string& t : std::vector<std::string>{"", "a.b", "a.b.c.d", "!!.e30.", Part({{"alg", "RS256"}}) + ".bm90IGpzb24.",
                              Part({{"alg", "RS256"}}) + "." + Part(nlohmann::json::array()) + ".",
                              Part({{"alg", "RS256"}, {"kid", 7}}) + "." + Part({}) + ".",
                              Part({{"alg", "RS256"}, {"crit", {"exp"}}}) + "." + Part({}) + "."}) {
    EXPECT_FALSE(DecodeJWT(t)) << t;
  }
  for (const std::string& jwks : std::vector<std::string>{"", "[]", "{\"keys\":{}}", "{\"keys\":[{\"kty\":\"RSA\",\"e\":\"AQAB\"}]}",
                                 "{\"keys\":[{\"kty\":\"RSA\",\"n\":\"*\",\"e\":\"AQAB\"}]}"}) {
    auto set = KeySet::Parse(jwks);
    ASSERT_FALSE(set) << jwks;
    EXPECT_TRUE(set.error().Message().starts_with("jwks: ")) << set.error().Message();
  }
  // Keys of other types or for encryption are no signing keys.
  TestKey k;
  nlohmann::json enc = k.JWK("e1");
  enc["use"] = "enc";
  auto set = KeySet::Parse(nlohmann::json({{"keys", {enc, {{"kty", "EC"}, {"crv", "P-256"}}}}}).dump());
  ASSERT_TRUE(set);
  EXPECT_EQ(set->size(), 0u);
}

TEST(IDTokenClaims, IssuerAudienceTimesNonceAndSubject) {
  const int64_t now = 1'800'000'000;
  const nlohmann::json good = {{"iss", "https://idp"}, {"aud", "client"}, {"sub", "u1"},
                               {"exp", now + 300},     {"iat", now},      {"nonce", "n1"}};
  auto with = [&](const char* k, nlohmann::json v) {
    nlohmann::json c = good;
    if (v.is_null()) {
      c.erase(k);
    } else {
      c[k] = std::move(v);
    }
    return c;
  };
  struct Case {
    const char* name;
    nlohmann::json claims;
    std::string error;
  } cases[] = {
      {"good", good, ""},
      {"audience list", with("aud", {"client"}), ""},
      {"several audiences, issued to us", [&] { auto c = with("aud", {"other", "client"}); c["azp"] = "client"; return c; }(), ""},
      {"expired within the leeway", with("exp", now - 30), ""},
      {"wrong issuer", with("iss", "https://idp/"), "wrong issuer"},
      {"wrong audience", with("aud", "other"), "wrong audience"},
      {"audience is a number", with("aud", 5), "wrong audience"},
      {"several audiences, issued to another", with("aud", {"other", "client"}), "wrong authorized party"},
      {"expired", with("exp", now - 61), "token is expired"},
      {"no expiry", with("exp", nullptr), "token is missing required claim: exp"},
      {"expiry as text", with("exp", "9999999999"), "token is missing required claim: exp"},
      {"issued in the future", with("iat", now + 3600), "token is issued in the future"},
      {"not valid yet", with("nbf", now + 3600), "token is not valid yet"},
      {"wrong nonce", with("nonce", "n2"), "nonce mismatch"},
      {"no nonce", with("nonce", nullptr), "nonce mismatch"},
      {"no subject", with("sub", ""), "token has no subject"},
  };
  for (const auto& c : cases) {
    auto st = CheckIDTokenClaims(c.claims, {"https://idp", "client", "n1", now, 60});
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace bc::sso
