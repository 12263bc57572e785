#include "control/auth/tokens.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "crypto/mac.h"

namespace bc::control {
namespace {

const std::string kSecret(40, 's');
constexpr int64_t kNow = 1'700'000'000;

// A token with any header and payload, signed with `alg` ("HS256" style
// HMAC names only) or left unsigned.
std::string Forge(const std::string& header, const std::string& payload, const std::string& key) {
  std::string input = Base64URLEncode(header) + "." + Base64URLEncode(payload);
  return input + "." + Base64URLEncode(crypto::HmacSha256(key, input));
}

TEST(Tokens, MintedClaimsInOrderAndRoundTrip) {
  auto t = GenerateTypedTokenAt("u-1", "t-1", "admin", "refresh", kRefreshTokenLifetime, kSecret, kNow);
  ASSERT_TRUE(t.has_value());
  size_t d1 = t->find('.'), d2 = t->find('.', d1 + 1);
  EXPECT_EQ(*Base64URLDecode(t->substr(0, d1)), R"({"alg":"HS256","typ":"JWT"})");
  EXPECT_EQ(*Base64URLDecode(t->substr(d1 + 1, d2 - d1 - 1)),
            R"({"user_id":"u-1","tenant_id":"t-1","role":"admin","typ":"refresh","sub":"u-1","exp":1700604800,"iat":1700000000})");
  auto c = ParseTokenAt(*t, kSecret, kNow);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->user_id, "u-1");
  EXPECT_EQ(c->tenant_id, "t-1");
  EXPECT_EQ(c->role, "admin");
  EXPECT_EQ(c->typ, "refresh");
  EXPECT_EQ(c->exp, kNow + 604800);
  // Same second, same claims: the same token.
  EXPECT_EQ(*t, *GenerateTypedTokenAt("u-1", "t-1", "admin", "refresh", kRefreshTokenLifetime, kSecret, kNow));
  // An empty kind is left out.
  auto plain = GenerateTypedTokenAt("u", "t", "viewer", "", kAccessTokenLifetime, kSecret, kNow);
  EXPECT_EQ(ParseTokenAt(*plain, kSecret, kNow)->typ, "");
}

TEST(Tokens, VerificationFailures) {
  auto good = *GenerateTypedTokenAt("u", "t", "admin", "access", kAccessTokenLifetime, kSecret, kNow);
  const std::string payload = R"({"user_id":"u","tenant_id":"t","role":"admin","exp":1700000900})";
  struct Case {
    std::string name, token;
    int64_t now;
    std::string error_prefix;
  } cases[] = {
      {"valid one second before exp", good, kNow + 899, ""},
      {"expired at exp", good, kNow + 900, "token has invalid claims: token is expired"},
      {"expired one second after", good, kNow + 901, "token has invalid claims: token is expired"},
      {"other secret", Forge(R"({"alg":"HS256","typ":"JWT"})", payload, "other"), kNow,
       "token signature is invalid"},
      {"HS512 refused", Forge(R"({"alg":"HS512","typ":"JWT"})", payload, kSecret), kNow,
       "unexpected signing method"},
      {"HS384 refused", Forge(R"({"alg":"HS384","typ":"JWT"})", payload, kSecret), kNow,
       "unexpected signing method"},
      {"RS256 refused", Forge(R"({"alg":"RS256","typ":"JWT"})", payload, kSecret), kNow,
       "unexpected signing method"},
      {"none refused", Base64URLEncode(R"({"alg":"none"})") + "." + Base64URLEncode(payload) + ".", kNow,
       "unexpected signing method"},
      {"exp required", Forge(R"({"alg":"HS256","typ":"JWT"})", R"({"user_id":"u","role":"admin"})", kSecret),
       kNow, "token has invalid claims: token is missing required claim"},
      {"not yet valid",
       Forge(R"({"alg":"HS256"})", R"({"user_id":"u","exp":1700000900,"nbf":1700000100})", kSecret), kNow,
       "token has invalid claims: token is not valid yet"},
      {"claims of the wrong shape", Forge(R"({"alg":"HS256"})", R"({"user_id":5,"exp":1700000900})", kSecret),
       kNow, "invalid token claims"},
      {"claim named twice", Forge(R"({"alg":"HS256"})", R"({"role":"viewer","role":"admin","exp":1700000900})", kSecret),
       kNow, "token is malformed: could not JSON decode claim"},
      {"header member named twice",
       Forge(R"({"alg":"none","alg":"HS256"})", R"({"user_id":"u","exp":1700000900})", kSecret), kNow,
       "token is malformed: could not JSON decode header"},
      {"exp past what 64 bits hold", Forge(R"({"alg":"HS256"})", R"({"user_id":"u","exp":1.7e32})", kSecret),
       kNow, ""},
      {"exp past what 64 bits hold, written whole",
       Forge(R"({"alg":"HS256"})", R"({"user_id":"u","exp":176500090076500090017651765000900})", kSecret),
       kNow, ""},
      {"exp past the largest unsigned",
       Forge(R"({"alg":"HS256"})", R"({"user_id":"u","exp":18446744073709551615})", kSecret), kNow, ""},
      {"exp before what 64 bits hold", Forge(R"({"alg":"HS256"})", R"({"user_id":"u","exp":-1e30})", kSecret),
       kNow, "token has invalid claims: token is expired"},
      {"two segments", "abc.def", kNow, "token is malformed"},
      {"bad base64", "a*b.c.d", kNow, "token is malformed"},
      {"empty", "", kNow, "token is malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseTokenAt(c.token, kSecret, c.now);
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message().rfind(c.error_prefix, 0), 0u) << r.error().Message();
    }
  }
  // A changed signature byte fails.
  std::string tampered = good;
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  EXPECT_FALSE(ParseTokenAt(tampered, kSecret, kNow).has_value());
}

TEST(Base64URL, RoundTripAndStrictness) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\xfe\x00"}) {
    EXPECT_EQ(*Base64URLDecode(Base64URLEncode(s)), s);
  }
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
  EXPECT_FALSE(Base64URLDecode("Zm9v=").has_value());
  EXPECT_FALSE(Base64URLDecode("Zg=").has_value());
  EXPECT_FALSE(Base64URLDecode("Zh").has_value());  // non-zero leftover bits
}

}  // namespace
}  // namespace bc::control
