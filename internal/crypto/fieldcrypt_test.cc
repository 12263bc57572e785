#include "crypto/fieldcrypt.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace bc::crypto {
namespace {

constexpr char kKeyA[] = "0123456789abcdef0123456789abcdef";
constexpr char kKeyB[] = "fedcba9876543210fedcba9876543210";

class FieldCryptTest : public ::testing::Test {
 protected:
  void SetUp() override { UseKey(kKeyA); }
  void TearDown() override { unsetenv(kKeyEnv); }
  static void UseKey(const char* key) { setenv(kKeyEnv, key, 1); }
};

TEST_F(FieldCryptTest, RoundTripWithFreshNonces) {
  for (std::string plain : {std::string(""), std::string("s3cret"), std::string(100, 'x'),
                            std::string("\0\xff\x01", 3)}) {
    auto a = Encrypt(plain);
    auto b = Encrypt(plain);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b) << "same nonce twice";
    // 4 * ceil((n + 28) / 3) characters.
    EXPECT_EQ(a->size(), 4 * ((plain.size() + 28 + 2) / 3));
    EXPECT_EQ(Decrypt(*a).value_or("?"), plain);
    EXPECT_EQ(Decrypt(*b).value_or("?"), plain);
  }
}

TEST_F(FieldCryptTest, WrongKeyAndDamageFailAuthentication) {
  auto enc = Encrypt("public");
  ASSERT_TRUE(enc);
  UseKey(kKeyB);
  auto wrong = Decrypt(*enc);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "cipher: message authentication failed");

  UseKey(kKeyA);
  std::string damaged = *enc;
  damaged[20] = damaged[20] == 'A' ? 'B' : 'A';
  auto dmg = Decrypt(damaged);
  ASSERT_FALSE(dmg);
  EXPECT_EQ(dmg.error().Message(), "cipher: message authentication failed");
}

TEST_F(FieldCryptTest, KeyMustBeExactly32Bytes) {
  for (const char* key : {"", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0"}) {
    SCOPED_TRACE(std::string(key).size());
    UseKey(key);
    auto e = Encrypt("x");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Message(), "BRINDLECOT_ENCRYPTION_KEY not set");
    auto d = Decrypt("AAAAAAAAAAAAAAAA");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Message(), "BRINDLECOT_ENCRYPTION_KEY not set");
  }
  unsetenv(kKeyEnv);
  EXPECT_FALSE(Encrypt("x"));
}

TEST_F(FieldCryptTest, ShortAndMalformedTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"AAAAAAAAAAA=", "ciphertext too short"},       // 8 bytes
      {"AAAAAAAAAAAAAAAA", "cipher: message authentication failed"},  // 12 bytes
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "cipher: message authentication failed"},  // 27
      {"AAAA!AAA", "illegal base64 data at input byte 4"},
      {"AAAAA", "illegal base64 data at input byte 5"},
      {"AA=A", "illegal base64 data at input byte 2"},
      {"AB==", "illegal base64 data at input byte 1"},  // non-zero unused bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = Decrypt(c.text);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Message(), c.error);
  }
}

TEST_F(FieldCryptTest, ParamsEncryptOnlySensitiveNonEmptyValues) {
  ParamMap in{{"password", "pw"},  {"community", "public"}, {"auth_pass", "a"},
              {"priv_pass", "p"},  {"basic_auth_pass", "b"}, {"secret", "s"},
              {"Password", "pw2"}, {"snmp_community", "c"},  {"token", "t"},
              {"port", "161"}};
  auto enc = EncryptParams(in);
  ASSERT_TRUE(enc);
  EXPECT_EQ(in.at("password"), "pw") << "input must stay unchanged";
  for (const auto& [k, v] : *enc) {
    if (IsSensitiveParam(k)) {
      EXPECT_NE(v, in.at(k)) << k;
      EXPECT_EQ(Decrypt(v).value_or("?"), in.at(k)) << k;
    } else {
      EXPECT_EQ(v, in.at(k)) << k;
    }
  }
  auto dec = DecryptParams(*enc);
  ASSERT_TRUE(dec);
  EXPECT_EQ(*dec, in);
}

TEST_F(FieldCryptTest, EmptyValuesNeedNoKey) {
  unsetenv(kKeyEnv);
  ParamMap in{{"password", ""}, {"host", "h"}};
  EXPECT_EQ(EncryptParams(in).value_or(ParamMap{}), in);
  EXPECT_EQ(DecryptParams(in).value_or(ParamMap{}), in);
  auto fail = EncryptParams({{"password", "x"}});
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().Message(), "BRINDLECOT_ENCRYPTION_KEY not set");
}

TEST_F(FieldCryptTest, UndecryptableParamIsAnErrorNeverTheValue) {
  auto enc = EncryptParams({{"password", "hunter2"}});
  ASSERT_TRUE(enc);
  const std::string stored = enc->at("password");
  UseKey(kKeyB);
  auto dec = DecryptParams(*enc);
  ASSERT_FALSE(dec);
  EXPECT_EQ(dec.error().Message(),
            "decrypt parameter \"password\": cipher: message authentication failed");
  EXPECT_EQ(dec.error().Message().find(stored), std::string::npos);

  // A value that was never encrypted is refused too, and not echoed.
  UseKey(kKeyA);
  auto plain = DecryptParams({{"community", "public"}});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Message().find("public"), std::string::npos);
}

}  // namespace
}  // namespace bc::crypto
