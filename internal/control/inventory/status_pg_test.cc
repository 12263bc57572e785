// The status summaries against a migrated database, through the real route
// table and token guard.
#include "base/uuid.h"
#include "control/testing/api_fixture.h"
#include "db/devices.h"
#include "db/metrics.h"
#include "db/sensors.h"

namespace bc::control {

namespace bhttp = boost::beast::http;

namespace {

using nlohmann::json;
using testing::Answer;

class StatusAPITest : public testing::APITest {
 protected:
  std::string NewDevice(const std::string& tenant, const std::string& address) {
    auto d = db::DeviceCreate(*db_, ctx_, tenant, "dev", address, std::nullopt, std::nullopt,
                              RawJson{});
    EXPECT_TRUE(d) << d.error().Message();
    return d ? d->id : "";
  }
  // A sensor with a stored status (nullopt stores NULL), paused or not.
  std::string NewSensor(const std::string& tenant, const std::string& device,
                        const std::optional<std::string>& status, bool paused = false) {
    auto s = db::SensorCreate(*db_, ctx_, tenant, device, "s", "ping", RawJson{}, "");
    EXPECT_TRUE(s) << s.error().Message();
    if (!s) return "";
    Sql("UPDATE sensors SET status = $2, is_paused = $3 WHERE id = $1", *s, status, paused);
    return *s;
  }
  static json Counts(int ok, int warning, int error, int unknown) {
    return json{{"ok", ok}, {"warning", warning}, {"error", error}, {"unknown", unknown}};
  }
};

TEST_F(StatusAPITest, Device) {
  const std::string dev = NewDevice(tenant_a_, "10.0.0.1");
  for (const char* st : {"ok", "warn", "crit", "down"}) NewSensor(tenant_a_, dev, st);
  NewSensor(tenant_a_, dev, "warning", /*paused=*/true);

  Answer a = Get("/api/v2/devices/" + dev + "/status");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Json(), json({{"device_id", dev},
                            {"overall_status", "error"},
                            {"total_sensors", 5},
                            {"counts", Counts(1, 2, 1, 1)}}))
      << "paused sensors count by their stored status; \"down\" is unknown";

  // One ok and one unknown sensor: the device is unknown.
  const std::string mixed = NewDevice(tenant_a_, "10.0.0.2");
  NewSensor(tenant_a_, mixed, "ok");
  NewSensor(tenant_a_, mixed, "unknown");
  EXPECT_EQ(Get("/api/v2/devices/" + mixed + "/status").Json()["overall_status"], "unknown");

  // Another tenant's device, a missing one and a malformed id all look empty.
  const std::string theirs = NewDevice(tenant_b_, "10.0.0.3");
  NewSensor(tenant_b_, theirs, "crit");
  for (const std::string& id : {theirs, NewUUID(), std::string("nonsense")}) {
    Answer e = Get("/api/v2/devices/" + id + "/status");
    EXPECT_EQ(e.status, 200) << id;
    EXPECT_EQ(e.Json(), json({{"device_id", id},
                              {"overall_status", "ok"},
                              {"total_sensors", 0},
                              {"counts", Counts(0, 0, 0, 0)}}));
  }

  // A sensor without a status cannot be read: the answer is a generic 500.
  NewSensor(tenant_a_, dev, std::nullopt);
  Answer broken = Get("/api/v2/devices/" + dev + "/status");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.Json(), json({{"error", "internal server error"}}));
}

TEST_F(StatusAPITest, Sensor) {
  const std::string dev = NewDevice(tenant_a_, "10.1.0.1");
  const std::string s = NewSensor(tenant_a_, dev, "warn");

  Answer bare = Get("/api/v2/sensors/" + s + "/status");
  ASSERT_EQ(bare.status, 200) << bare.body;
  EXPECT_EQ(bare.Json(), json({{"sensor_id", s},
                               {"name", "s"},
                               {"status", "warn"},
                               {"last_check", nullptr},
                               {"latest_value", nullptr},
                               {"latest_time", nullptr}}));

  Sql("UPDATE sensors SET status_since = '2024-05-01T10:00:00Z' WHERE id = $1", s);
  auto at = [](const char* t) { return *ParseRFC3339(t); };
  ASSERT_TRUE(db::MetricInsert(*db_, ctx_, s, "value", 1.5, std::nullopt,
                               at("2024-05-01T10:00:00Z")));
  ASSERT_TRUE(db::MetricInsert(*db_, ctx_, s, "rtt_ms", 12.25, "ms",
                               at("2024-05-01T10:00:30.5Z")));
  json j = Get("/api/v2/sensors/" + s + "/status").Json();
  EXPECT_EQ(j["last_check"], "2024-05-01T10:00:00Z");
  EXPECT_EQ(j["latest_value"], 12.25) << "the newest row, a named channel";
  EXPECT_EQ(j["latest_time"], "2024-05-01T10:00:30.5Z");

  const std::string theirs = NewSensor(tenant_b_, NewDevice(tenant_b_, "10.1.0.2"), "ok");
  for (const std::string& id : {theirs, NewUUID(), std::string("nonsense")}) {
    Answer a = Get("/api/v2/sensors/" + id + "/status");
    EXPECT_EQ(a.status, 404) << id;
    EXPECT_EQ(a.Json(), json({{"error", "sensor not found"}}));
  }
}

TEST_F(StatusAPITest, Tenant) {
  auto tenant = [&]() { return Get("/api/v2/status").Json(); };
  EXPECT_EQ(tenant(), json({{"tenant_id", tenant_a_},
                            {"overall_status", "ok"},
                            {"total_devices", 0},
                            {"total_sensors", 0},
                            {"sensor_counts", Counts(0, 0, 0, 0)}}));

  const std::string dev = NewDevice(tenant_a_, "10.2.0.1");
  NewDevice(tenant_a_, "10.2.0.2");
  NewSensor(tenant_a_, dev, "unknown");
  NewSensor(tenant_a_, dev, "pending", /*paused=*/true);
  NewSensor(tenant_a_, dev, std::nullopt);  // not counted
  NewSensor(tenant_b_, NewDevice(tenant_b_, "10.2.0.3"), "crit");
  EXPECT_EQ(tenant(), json({{"tenant_id", tenant_a_},
                            {"overall_status", "unknown"},
                            {"total_devices", 2},
                            {"total_sensors", 2},
                            {"sensor_counts", Counts(0, 0, 0, 2)}}));

  // One ok sensor makes the tenant ok, unlike a device.
  NewSensor(tenant_a_, dev, "ok");
  EXPECT_EQ(tenant()["overall_status"], "ok");
  NewSensor(tenant_a_, dev, "warning");
  EXPECT_EQ(tenant()["overall_status"], "warning");
  NewSensor(tenant_a_, dev, "critical", /*paused=*/true);
  json j = tenant();
  EXPECT_EQ(j["overall_status"], "error");
  EXPECT_EQ(j["sensor_counts"], Counts(1, 1, 1, 2));
  EXPECT_EQ(j["total_sensors"], 5);
}

// The /api twins the farm reads with the control secret: the tenant comes
// from "X-Tenant-ID" there, while on /api/v2 the token's tenant holds
// whatever header the browser sends.
TEST_F(StatusAPITest, FarmTwinsTakeTheTenantFromTheHeader) {
  NewSensor(tenant_b_, NewDevice(tenant_b_, "10.3.0.1"), "crit");
  auto machine = [&](const std::string& path, const std::string& tenant) {
    http::Request req;
    req.msg.method(bhttp::verb::get);
    req.msg.target(path);
    req.msg.set("X-Control-Secret", testing::kSecret);
    if (!tenant.empty()) req.msg.set("X-Tenant-ID", tenant);
    req.path = req.raw_path = path;
    http::Response res;
    server_->router().Serve(req, res);
    return Answer{res.status == 0 ? 200 : res.status, res.body};
  };
  Answer b = machine("/api/status", tenant_b_);
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(b.Json()["tenant_id"], tenant_b_);
  EXPECT_EQ(b.Json()["overall_status"], "error");
  Answer sensors = machine("/api/tenant/sensors", tenant_b_);
  ASSERT_EQ(sensors.status, 200) << sensors.body;
  EXPECT_EQ(sensors.Json().size(), 1u);
  EXPECT_EQ(machine("/api/tenant/sensors", tenant_a_).Json(), json::array());
  for (const char* path : {"/api/status", "/api/tenant/sensors"}) {
    Answer none = machine(path, "");
    EXPECT_EQ(none.status, 401) << path;
    EXPECT_EQ(none.Json(), json({{"error", "tenant not identified"}}));
  }

  http::Request req;
  req.msg.method(bhttp::verb::get);
  req.msg.target("/api/v2/status");
  req.msg.set(bhttp::field::authorization, "Bearer " + token_a_);
  req.msg.set("X-Tenant-ID", tenant_b_);
  req.path = req.raw_path = "/api/v2/status";
  http::Response res;
  server_->router().Serve(req, res);
  EXPECT_EQ(json::parse(res.body)["tenant_id"], tenant_a_);
}

}  // namespace
}  // namespace bc::control
