#include "db/sensor_config.h"

#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crypto/fieldcrypt.h"
#include "sensorcfg/normalize.h"

namespace bc::db {
namespace {

constexpr char kKeyA[] = "0123456789abcdef0123456789abcdef";
constexpr char kKeyB[] = "fedcba9876543210fedcba9876543210";

class SensorConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv(crypto::kKeyEnv, kKeyA, 1); }
  void TearDown() override { unsetenv(crypto::kKeyEnv); }
};

nlohmann::json J(const RawJson& r) { return nlohmann::json::parse(r.bytes); }

TEST_F(SensorConfigTest, EveryScalarUnderASensitiveNameIsEncrypted) {
  RawJson in{R"({"target":"10.0.0.5","password":1234,"secret":true,"port":161,)"
             R"("params":{"community":"public","auth_pass":0,"priv_pass":null,)"
             R"("basic_auth_pass":"","password":["x"],"timeout":5,"user":"admin"}})"};
  auto enc = EncryptSensorConfig(in);
  ASSERT_TRUE(enc) << enc.error().Message();
  auto j = J(*enc);
  // Encrypted values are texts that do not show the value.
  for (const auto* v : {&j["password"], &j["secret"], &j["params"]["community"],
                        &j["params"]["auth_pass"]}) {
    ASSERT_TRUE(v->is_string()) << v->dump();
    EXPECT_TRUE(crypto::Decrypt(v->get<std::string>()).has_value());
  }
  EXPECT_EQ(enc->bytes.find("public"), std::string::npos);
  // Everything else as it was: nulls stay null, empty texts empty, objects
  // and arrays and other names untouched.
  EXPECT_TRUE(j["params"]["priv_pass"].is_null());
  EXPECT_EQ(j["params"]["basic_auth_pass"], "");
  EXPECT_EQ(j["params"]["password"], nlohmann::json::array({"x"}));
  EXPECT_EQ(j["params"]["timeout"], 5);
  EXPECT_EQ(j["params"]["user"], "admin");
  EXPECT_EQ(j["port"], 161);
  EXPECT_EQ(j["target"], "10.0.0.5");

  // Decryption gives the texts the check plugins read.
  auto dec = DecryptSensorConfig(*enc);
  ASSERT_TRUE(dec) << dec.error().Message();
  auto n = sensorcfg::Normalize(dec->bytes);
  EXPECT_EQ(n.target, "10.0.0.5");
  EXPECT_EQ(n.params["password"], "1234");
  EXPECT_EQ(n.params["secret"], "true");
  EXPECT_EQ(n.params["community"], "public");
  EXPECT_EQ(n.params["auth_pass"], "0");
  EXPECT_EQ(n.params["port"], "161");
  EXPECT_EQ(n.params["timeout"], "5");
  EXPECT_EQ(n.params.count("priv_pass"), 0u);
}

TEST_F(SensorConfigTest, NonObjectsPassUnchangedAndNeedNoKey) {
  unsetenv(crypto::kKeyEnv);
  for (const char* doc : {"", "[1,2]", "\"password\"", "{not json", "{\"params\":[1]}"}) {
    SCOPED_TRACE(doc);
    auto enc = EncryptSensorConfig(RawJson{doc});
    ASSERT_TRUE(enc) << enc.error().Message();
    EXPECT_EQ(enc->bytes, doc);
    auto dec = DecryptSensorConfig(RawJson{doc});
    ASSERT_TRUE(dec) << dec.error().Message();
    EXPECT_EQ(dec->bytes, doc);
  }
  // Empty texts and nulls need no key either way.
  RawJson empty{R"({"password":"","params":{"password":null,"host":"h"}})"};
  auto enc = EncryptSensorConfig(empty);
  ASSERT_TRUE(enc) << enc.error().Message();
  EXPECT_EQ(J(*enc), J(empty));
  auto dec = DecryptSensorConfig(empty);
  ASSERT_TRUE(dec) << dec.error().Message();
  EXPECT_EQ(J(*dec), J(empty));
}

TEST_F(SensorConfigTest, MissingKeyRefusesToStoreSecrets) {
  unsetenv(crypto::kKeyEnv);
  auto enc = EncryptSensorConfig(RawJson{R"({"params":{"password":"pw"}})"});
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().Message(), "encryptSensorConfig: BRINDLECOT_ENCRYPTION_KEY not set");
  auto top = EncryptSensorConfig(RawJson{R"({"community":"c"})"});
  ASSERT_FALSE(top);
}

TEST_F(SensorConfigTest, UndecryptableSecretFailsTheRead) {
  auto enc = EncryptSensorConfig(RawJson{R"({"params":{"password":"hunter2"}})"});
  ASSERT_TRUE(enc);
  const std::string stored = J(*enc)["params"]["password"];

  setenv(crypto::kKeyEnv, kKeyB, 1);
  auto wrong = DecryptSensorConfig(*enc);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(),
            "decryptSensorConfig: decrypt parameter \"password\": "
            "cipher: message authentication failed");
  EXPECT_EQ(wrong.error().Message().find(stored), std::string::npos);

  setenv(crypto::kKeyEnv, kKeyA, 1);
  for (const char* plain : {R"({"params":{"community":"public"}})", R"({"password":42})"}) {
    SCOPED_TRACE(plain);
    auto d = DecryptSensorConfig(RawJson{plain});
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Message().find("public"), std::string::npos);
  }
}

}  // namespace
}  // namespace bc::db
