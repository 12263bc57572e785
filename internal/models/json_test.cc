#include "models/json.h"

#include <gtest/gtest.h>

namespace bc::models {
namespace {

Time At(int64_t unix_sec, int32_t nsec = 0) { return Time{unix_sec, nsec, 0}; }

TEST(ModelsJson, UserNeverWritesPasswordHashAndKeepsEmptyAuthSource) {
  User u;
  u.id = "u1";
  u.tenant_id = "t1";
  u.username = "alice";
  u.password_hash = "$2a$10$abcdefghijklmnopqrstuv";
  u.is_active = true;
  EXPECT_EQ(ToJson(u),
            R"({"id":"u1","tenant_id":"t1","username":"alice","auth_source":"",)"
            R"("is_active":true,"created_at":"0001-01-01T00:00:00Z"})");

  // Present optionals are written even when their text is empty.
  u.email = "";
  u.role = "admin";
  u.last_login = At(1714557600, 500000000);
  EXPECT_EQ(ToJson(u),
            R"({"id":"u1","tenant_id":"t1","username":"alice","email":"","auth_source":"",)"
            R"("role":"admin","is_active":true,"last_login":"2024-05-01T10:00:00.5Z",)"
            R"("created_at":"0001-01-01T00:00:00Z"})");
}

TEST(ModelsJson, DeviceGroupEscalationPolicyIsNullWhileParentIsLeftOut) {
  DeviceGroup g;
  g.id = "g1";
  g.tenant_id = "t1";
  g.name = "core";
  EXPECT_EQ(ToJson(g), R"({"id":"g1","tenant_id":"t1","name":"core",)"
                       R"("created_at":"0001-01-01T00:00:00Z","escalation_policy_id":null})");

  g.parent_id = "g0";
  g.latitude = 0;  // present zero is still written
  g.longitude = 13.5;
  g.config = RawJson{R"({ "b":1,"a" : [2] })"};  // byte for byte
  g.escalation_policy_id = "p1";
  EXPECT_EQ(ToJson(g), R"({"id":"g1","tenant_id":"t1","parent_id":"g0","name":"core",)"
                       R"("latitude":0,"longitude":13.5,"config":{ "b":1,"a" : [2] },)"
                       R"("created_at":"0001-01-01T00:00:00Z","escalation_policy_id":"p1"})");
}

TEST(ModelsJson, SensorConfigNullWhenAbsentAndIntervalAlwaysWritten) {
  Sensor s;
  s.id = "s1";
  s.tenant_id = "t1";
  s.device_id = "d1";
  s.name = "ping";
  s.sensor_type = "ping";
  s.status = "ok";
  EXPECT_EQ(ToJson(s),
            R"({"id":"s1","tenant_id":"t1","device_id":"d1","name":"ping","sensor_type":"ping",)"
            R"("config":null,"interval":"","status":"ok","is_paused":false,)"
            R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})");

  s.config = RawJson{"{}"};
  s.message = "";
  s.dependency_sensor_id = "s0";
  EXPECT_EQ(ToJson(s),
            R"({"id":"s1","tenant_id":"t1","device_id":"d1","name":"ping","sensor_type":"ping",)"
            R"("config":{},"interval":"","status":"ok","message":"","is_paused":false,)"
            R"("dependency_sensor_id":"s0",)"
            R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})");
}

TEST(ModelsJson, AlertWritesEscalationLevelZero) {
  Alert a;
  a.id = "a1";
  a.tenant_id = "t1";
  a.status = "active";
  a.severity = "critical";
  a.value = 97.25;
  a.triggered_at = At(1714557600);
  EXPECT_EQ(ToJson(a), R"({"id":"a1","tenant_id":"t1","status":"active","severity":"critical",)"
                       R"("value":97.25,"triggered_at":"2024-05-01T10:00:00Z",)"
                       R"("created_at":"0001-01-01T00:00:00Z","escalation_level":0})");
}

TEST(ModelsJson, DeviceLeavesOutAbsentMembersAndEmptyConfig) {
  Device d;
  d.id = "d1";
  d.tenant_id = "t1";
  d.name = "router";
  d.address = "10.0.0.1";
  d.status = "unknown";
  EXPECT_EQ(ToJson(d), R"({"id":"d1","tenant_id":"t1","name":"router","address":"10.0.0.1",)"
                       R"("status":"unknown","created_at":"0001-01-01T00:00:00Z",)"
                       R"("updated_at":"0001-01-01T00:00:00Z"})");
  d.group_id = "g1";
  d.device_type = "router";
  d.config = RawJson{"{}"};  // an empty object is not an empty document
  d.last_seen = Time{1714557600, 0, 7200};
  EXPECT_EQ(ToJson(d), R"({"id":"d1","tenant_id":"t1","group_id":"g1","name":"router",)"
                       R"("address":"10.0.0.1","device_type":"router","config":{},)"
                       R"("status":"unknown","last_seen":"2024-05-01T12:00:00+02:00",)"
                       R"("created_at":"0001-01-01T00:00:00Z",)"
                       R"("updated_at":"0001-01-01T00:00:00Z"})");
}

TEST(ModelsJson, SmallRecords) {
  Tenant t{"t1", "Default", "default", {}, At(0), At(0)};
  EXPECT_EQ(ToJson(t), R"({"id":"t1","name":"Default","slug":"default",)"
                       R"("created_at":"1970-01-01T00:00:00Z","updated_at":"1970-01-01T00:00:00Z"})");

  Metric m{At(1714557600, 123000000), "s1", "value", 1.5, std::nullopt};
  EXPECT_EQ(ToJson(m), R"({"time":"2024-05-01T10:00:00.123Z","sensor_id":"s1",)"
                       R"("channel":"value","value":1.5})");
  m.unit = "ms";
  m.value = std::numeric_limits<double>::infinity();  // never an invalid document
  EXPECT_EQ(ToJson(m), R"({"time":"2024-05-01T10:00:00.123Z","sensor_id":"s1",)"
                       R"("channel":"value","value":null,"unit":"ms"})");

  PushSubscription p;
  p.id = "p1";
  p.user_id = "u1";
  p.tenant_id = "t1";
  p.endpoint = "https://push.example/x";
  p.p256dh = "key";
  p.auth = "au";
  p.min_severity = "warn";
  p.quiet_tz = "UTC";
  EXPECT_EQ(ToJson(p), R"({"id":"p1","user_id":"u1","tenant_id":"t1",)"
                       R"("endpoint":"https://push.example/x","p256dh":"key","auth":"au",)"
                       R"("created_at":"0001-01-01T00:00:00Z",)"
                       R"("last_seen_at":"0001-01-01T00:00:00Z","min_severity":"warn",)"
                       R"("quiet_tz":"UTC"})");
}

TEST(ModelsJson, ListsAreNeverNull) {
  EXPECT_EQ(ToJsonList(std::vector<Device>{}), "[]");
  std::vector<Metric> ms(2);
  ms[0].channel = "a";
  ms[1].channel = "b";
  EXPECT_EQ(ToJsonList(ms),
            R"([{"time":"0001-01-01T00:00:00Z","sensor_id":"","channel":"a","value":0},)"
            R"({"time":"0001-01-01T00:00:00Z","sensor_id":"","channel":"b","value":0}])");
}

}  // namespace
}  // namespace bc::models
