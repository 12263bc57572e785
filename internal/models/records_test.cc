#include "models/records.h"

#include <gtest/gtest.h>

#include "models/json.h"

namespace bc::models {
namespace {

TEST(RecordsJson, TenantSensorLeavesOutAbsentNodeAndDependency) {
  TenantSensor s{"s1", "ping", "ping", "ok", "d1", "router", std::nullopt, std::nullopt};
  EXPECT_EQ(models::ToJson(s), R"({"id":"s1","name":"ping","sensor_type":"ping","status":"ok",)"
                               R"("device_id":"d1","device_name":"router"})");
  s.dependency_sensor_id = "s0";
  s.sensor_node_id = "n1";
  EXPECT_EQ(models::ToJson(s), R"({"id":"s1","name":"ping","sensor_type":"ping","status":"ok",)"
                               R"("device_id":"d1","device_name":"router",)"
                               R"("dependency_sensor_id":"s0","sensor_node_id":"n1"})");
}

TEST(RecordsJson, WebhookEndpointEventsNeverNull) {
  WebhookEndpoint e;
  e.id = "w1";
  e.tenant_id = "t1";
  e.url = "https://hooks.example/x";
  EXPECT_EQ(models::ToJson(e),
            R"({"id":"w1","tenant_id":"t1","url":"https://hooks.example/x","secret":"",)"
            R"("events":[],"active":false,"created_at":"0001-01-01T00:00:00Z",)"
            R"("updated_at":"0001-01-01T00:00:00Z"})");
  e.events = {"alert.triggered", "alert.resolved"};
  e.active = true;
  EXPECT_EQ(models::ToJsonList(std::vector<WebhookEndpoint>{e}),
            R"([{"id":"w1","tenant_id":"t1","url":"https://hooks.example/x","secret":"",)"
            R"("events":["alert.triggered","alert.resolved"],"active":true,)"
            R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"}])");
}

}  // namespace
}  // namespace bc::models
