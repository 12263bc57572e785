#include "db/sensors.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/uuid.h"
#include "crypto/fieldcrypt.h"
#include "db/devices.h"
#include "db/metrics.h"
#include "db/store_fixture.h"

namespace bc::db {
namespace {

class SensorsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    device_a_ = NewDevice(tenant_a_, "router", "10.0.0.1");
    device_b_ = NewDevice(tenant_b_, "router", "10.0.0.1");
  }
  std::string NewDevice(const std::string& tenant, const std::string& name,
                        const std::string& address) {
    auto r = DeviceCreate(*db_, ctx_, tenant, name, address, std::nullopt, std::nullopt,
                          RawJson{});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? r->id : "";
  }
  std::string NewSensor(const std::string& name, const std::string& config = "",
                        const std::string& type = "ping") {
    auto r = SensorCreate(*db_, ctx_, tenant_a_, device_a_, name, type, RawJson{config}, "");
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or("");
  }
  nlohmann::json StoredConfig(const std::string& id) {
    return nlohmann::json::parse(Text("SELECT config::text FROM sensors WHERE id = $1", id));
  }
  std::string device_a_, device_b_;
};

TEST_F(SensorsTest, SecretsAreStoredEncryptedAndReadInClear) {
  const std::string id = NewSensor(
      "snmp", R"({"target":"10.0.0.1","params":{"community":"public","port":161}})", "snmp");
  auto stored = StoredConfig(id);
  ASSERT_TRUE(stored["params"]["community"].is_string());
  EXPECT_NE(stored["params"]["community"], "public");
  EXPECT_EQ(crypto::Decrypt(stored["params"]["community"].get<std::string>()).value_or(""),
            "public");
  EXPECT_EQ(stored["params"]["port"], 161);

  auto s = SensorGet(*db_, ctx_, tenant_a_, id);
  ASSERT_TRUE(s) << s.error().Message();
  auto cfg = nlohmann::json::parse(s->config.bytes);
  EXPECT_EQ(cfg["params"]["community"], "public");
  EXPECT_EQ(cfg["params"]["port"], 161);
  EXPECT_EQ(cfg["target"], "10.0.0.1");
  EXPECT_EQ(s->tenant_id, tenant_a_);
  EXPECT_EQ(s->device_id, device_a_);
  EXPECT_EQ(s->sensor_type, "snmp");
  EXPECT_EQ(s->status, "unknown");
  EXPECT_FALSE(s->is_paused);
  EXPECT_TRUE(s->interval.empty());
  EXPECT_TRUE(s->updated_at.IsZero());

  auto any = SensorGetAny(*db_, ctx_, id);
  ASSERT_TRUE(any) << any.error().Message();
  EXPECT_EQ(nlohmann::json::parse(any->config.bytes)["params"]["community"], "public");
  EXPECT_EQ(any->tenant_id, tenant_a_);
  EXPECT_FALSE(any->updated_at.IsZero());
  EXPECT_TRUE(any->status.empty());
}

TEST_F(SensorsTest, ConfigsWithoutParamsOrNotObjectsAreStoredAsGiven) {
  EXPECT_EQ(StoredConfig(NewSensor("a", R"({"target":"x"})")), nlohmann::json({{"target", "x"}}));
  EXPECT_EQ(StoredConfig(NewSensor("b", "[1,2]")), nlohmann::json::array({1, 2}));
  EXPECT_EQ(StoredConfig(NewSensor("c", "")), nlohmann::json::object());
}

TEST_F(SensorsTest, NoKeyNoStoredSecret) {
  unsetenv(crypto::kKeyEnv);
  auto r = SensorCreate(*db_, ctx_, tenant_a_, device_a_, "s", "ssh", 
                        RawJson{R"({"params":{"password":"pw"}})"}, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "SensorCreate encrypt: encryptSensorConfig: BRINDLECOT_ENCRYPTION_KEY not set");
  EXPECT_EQ(Count("SELECT count(*) FROM sensors"), 0);
}

TEST_F(SensorsTest, UndecryptableSecretIsNeverHandedOut) {
  const std::string id = NewSensor("ssh", R"({"params":{"password":"hunter2"}})", "ssh");
  const std::string stored = StoredConfig(id)["params"]["password"];
  setenv(crypto::kKeyEnv, kOtherTestKey, 1);
  auto s = SensorGet(*db_, ctx_, tenant_a_, id);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "SensorGet: decryptSensorConfig: decrypt parameter \"password\": "
            "cipher: message authentication failed");
  auto any = SensorGetAny(*db_, ctx_, id);
  ASSERT_FALSE(any);
  EXPECT_EQ(any.error().Message().find(stored), std::string::npos);

  // A value written in clear behind the store's back is refused as well.
  setenv(crypto::kKeyEnv, kTestKey, 1);
  Sql(R"(UPDATE sensors SET config = '{"params":{"password":"plain"}}' WHERE id = $1)", id);
  auto plain = SensorGet(*db_, ctx_, tenant_a_, id);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Message().find("plain"), std::string::npos);
}

TEST_F(SensorsTest, Intervals) {
  auto interval_of = [&](const std::string& id) {
    return Text(R"(SELECT extract(epoch FROM "interval")::int::text FROM sensors WHERE id = $1)",
                id);
  };
  auto def = SensorCreate(*db_, ctx_, tenant_a_, device_a_, "d", "ping", RawJson{}, "");
  ASSERT_TRUE(def);
  EXPECT_EQ(interval_of(*def), "60");
  auto thirty = SensorCreate(*db_, ctx_, tenant_a_, device_a_, "t", "ping", RawJson{}, "30s");
  ASSERT_TRUE(thirty);
  EXPECT_EQ(interval_of(*thirty), "30");
  auto bad = SensorCreate(*db_, ctx_, tenant_a_, device_a_, "b", "ping", RawJson{}, "often");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(StartsWith(bad.error().Message(), "SensorCreate: "));
  EXPECT_EQ(Count("SELECT count(*) FROM sensors"), 2);

  ASSERT_TRUE(SensorUpdate(*db_, ctx_, tenant_a_, *def, RawJson{}, "5 minutes", true));
  EXPECT_EQ(interval_of(*def), "300");
  EXPECT_TRUE(SensorGet(*db_, ctx_, tenant_a_, *def)->is_paused);
  EXPECT_FALSE(SensorUpdate(*db_, ctx_, tenant_a_, *def, RawJson{}, "", std::nullopt));
}

TEST_F(SensorsTest, TenantIsolation) {
  auto on_foreign = SensorCreate(*db_, ctx_, tenant_a_, device_b_, "x", "ping", RawJson{}, "");
  ASSERT_FALSE(on_foreign);
  EXPECT_EQ(on_foreign.error().Message(), "SensorCreate: db: not authorized");
  auto on_none = SensorCreate(*db_, ctx_, tenant_a_, NewUUID(), "x", "ping", RawJson{}, "");
  ASSERT_FALSE(on_none);
  EXPECT_TRUE(on_none.error().Is(ErrNotAuthorized()));

  const std::string id = NewSensor("mine");
  ASSERT_TRUE(MetricInsert(*db_, ctx_, id, "value", 1, std::nullopt, Time{}));
  auto get = SensorGet(*db_, ctx_, tenant_b_, id);
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().Message(), "SensorGet: db: not authorized");
  auto missing = SensorGet(*db_, ctx_, tenant_a_, NewUUID());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "SensorGet: db: record not found");
  auto any_missing = SensorGetAny(*db_, ctx_, NewUUID());
  ASSERT_FALSE(any_missing);
  EXPECT_TRUE(any_missing.error().Is(ErrNoRows()));

  auto upd = SensorUpdate(*db_, ctx_, tenant_b_, id, RawJson{"{}"}, std::nullopt, true);
  ASSERT_FALSE(upd);
  EXPECT_TRUE(upd.error().Is(ErrNotAuthorized())) << upd.error().Message();
  auto del = SensorDelete(*db_, ctx_, tenant_b_, id);
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().Message(), "SensorDelete: db: not authorized");
  EXPECT_EQ(Count("SELECT count(*) FROM metrics WHERE sensor_id = $1", id), 1);

  auto list = SensorList(*db_, ctx_, tenant_b_, device_a_);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "SensorList: db: not authorized");
  auto tl = SensorListTenant(*db_, ctx_, tenant_b_);
  ASSERT_TRUE(tl);
  EXPECT_TRUE(tl->empty());
  auto tl_none = SensorListTenant(*db_, ctx_, NewUUID());
  ASSERT_FALSE(tl_none);
  EXPECT_TRUE(tl_none.error().Is(ErrNotAuthorized()));

  ASSERT_TRUE(SensorDelete(*db_, ctx_, tenant_a_, id));
  EXPECT_EQ(Count("SELECT count(*) FROM metrics WHERE sensor_id = $1", id), 0);
}

TEST_F(SensorsTest, UpdateReplacesOrKeepsConfig) {
  const std::string id = NewSensor("http", R"({"params":{"url":"http://a","basic_auth_pass":"x"}})");
  ASSERT_TRUE(SensorUpdate(*db_, ctx_, tenant_a_, id, RawJson{}, std::nullopt, std::nullopt));
  auto s = SensorGet(*db_, ctx_, tenant_a_, id);
  ASSERT_TRUE(s);
  EXPECT_EQ(nlohmann::json::parse(s->config.bytes)["params"]["basic_auth_pass"], "x");

  ASSERT_TRUE(SensorUpdate(*db_, ctx_, tenant_a_, id, RawJson{R"({"params":{"secret":"y"}})"},
                           std::nullopt, std::nullopt));
  auto stored = StoredConfig(id);
  EXPECT_FALSE(stored["params"].contains("url")) << "replaced whole, not merged";
  EXPECT_NE(stored["params"]["secret"], "y");
  s = SensorGet(*db_, ctx_, tenant_a_, id);
  ASSERT_TRUE(s);
  EXPECT_EQ(nlohmann::json::parse(s->config.bytes),
            nlohmann::json::parse(R"({"params":{"secret":"y"}})"));
}

TEST_F(SensorsTest, PushSensorKeepsItsIngestTokenHashAcrossEdits) {
  const std::string hash(64, 'a');
  const std::string id = NewSensor(
      "push", R"({"push_ingest_token_hash":")" + hash + R"(","params":{"x":"1"}})", "pushsensor");
  ASSERT_TRUE(SensorUpdate(*db_, ctx_, tenant_a_, id, RawJson{R"({"params":{"x":"2"}})"},
                           std::nullopt, std::nullopt));
  auto stored = StoredConfig(id);
  EXPECT_EQ(stored["push_ingest_token_hash"], hash);
  EXPECT_EQ(stored["params"]["x"], "2");

  // A caller cannot swap in a token hash of its own choosing.
  ASSERT_TRUE(SensorUpdate(*db_, ctx_, tenant_a_, id,
                           RawJson{R"({"push_ingest_token_hash":")" + std::string(64, 'b') +
                                   R"("})"},
                           std::nullopt, std::nullopt));
  EXPECT_EQ(StoredConfig(id)["push_ingest_token_hash"], hash);

  auto not_object = SensorUpdate(*db_, ctx_, tenant_a_, id, RawJson{"[1]"}, std::nullopt,
                                 std::nullopt);
  ASSERT_FALSE(not_object);
  EXPECT_TRUE(not_object.error().Is(ErrInvalidInput()));
  EXPECT_EQ(StoredConfig(id)["push_ingest_token_hash"], hash);
}

TEST_F(SensorsTest, Dependencies) {
  const std::string a = NewSensor("a");
  const std::string b = NewSensor("b");
  auto other = SensorCreate(*db_, ctx_, tenant_b_, device_b_, "c", "ping", RawJson{}, "");
  ASSERT_TRUE(other);

  auto self = SensorSetDependency(*db_, ctx_, tenant_a_, a, a);
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().Message(), "SensorSetDependency: db: invalid state");
  auto foreign = SensorSetDependency(*db_, ctx_, tenant_a_, a, *other);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().Is(ErrInvalidInput()));

  ASSERT_TRUE(SensorSetDependency(*db_, ctx_, tenant_a_, a, b));
  auto list = SensorListTenant(*db_, ctx_, tenant_a_);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "a");
  EXPECT_EQ((*list)[0].dependency_sensor_id, b);
  EXPECT_EQ((*list)[0].device_name, "router");
  EXPECT_FALSE((*list)[1].dependency_sensor_id.has_value());

  ASSERT_TRUE(SensorSetDependency(*db_, ctx_, tenant_a_, a, std::nullopt));
  EXPECT_EQ(Text("SELECT dependency_sensor_id::text FROM sensors WHERE id = $1", a), "");
}

TEST_F(SensorsTest, ListOrdersByNameWithoutConfigs) {
  NewSensor("zz", R"({"params":{"password":"p"}})");
  NewSensor("aa");
  auto list = SensorList(*db_, ctx_, tenant_a_, device_a_);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "aa");
  EXPECT_EQ((*list)[1].name, "zz");
  EXPECT_TRUE((*list)[1].config.empty());
  EXPECT_EQ((*list)[1].device_id, device_a_);
  EXPECT_EQ((*list)[1].status, "unknown");
}

}  // namespace
}  // namespace bc::db
