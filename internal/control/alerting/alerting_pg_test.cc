// The alert, rule and maintenance routes and the alert engine inside the
// control server, against the throwaway PostgreSQL.
#include <gtest/gtest.h>

#include "base/testing/manual_loop.h"
#include "control/testing/api_fixture.h"
#include "db/alerts.h"
#include "db/devices.h"
#include "db/sensors.h"
#include "ingest/ws_hub.h"

namespace bc::control {

namespace bhttp = boost::beast::http;

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Answer;
using testing::APITest;
using testing::InventoryTest;

class RuleRoutesTest : public APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto d = db::DeviceCreate(*db_, ctx_, tenant_a_, "core", "10.0.0.1", {}, {}, RawJson{});
    auto db_b = db::DeviceCreate(*db_, ctx_, tenant_b_, "core", "10.0.0.1", {}, {}, RawJson{});
    ASSERT_TRUE(d && db_b);
    sensor_a_ = *db::SensorCreate(*db_, ctx_, tenant_a_, d->id, "cpu", "ping", RawJson{}, "");
    sensor_b_ = *db::SensorCreate(*db_, ctx_, tenant_b_, db_b->id, "cpu", "ping", RawJson{}, "");
  }
  Answer Post(const std::string& path, const json& body) {
    return Do(bhttp::verb::post, path, body.dump());
  }
  std::string sensor_a_, sensor_b_;
};

TEST_F(RuleRoutesTest, CreateListGetUpdateDelete) {
  auto bare = Post("/api/v2/alert-rules", {{"condition", "gt"}});
  ASSERT_EQ(bare.status, 201) << bare.body;
  const std::string id = bare.Json()["id"];
  auto got = Get("/api/v2/alert-rules/" + id);
  ASSERT_EQ(got.status, 200) << got.body;
  auto r = got.Json();
  EXPECT_EQ(r["threshold"], 0);
  EXPECT_EQ(r["severity"], "warning");
  EXPECT_EQ(r["enabled"], true);
  EXPECT_FALSE(r.contains("sensor_id"));
  EXPECT_FALSE(r.contains("message"));
  std::vector<std::string> keys;
  const auto ordered = nlohmann::ordered_json::parse(got.body);
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, std::vector<std::string>({"id", "tenant_id", "condition", "threshold",
                                            "severity", "enabled", "created_at"}))
      << "members in the record's order";

  auto full = Post("/api/v2/alert-rules", {{"sensor_id", sensor_a_}, {"condition", "lte"},
                                           {"threshold", 2.5}, {"severity", "critical"},
                                           {"message", "low"}});
  ASSERT_EQ(full.status, 201) << full.body;
  const std::string full_id = full.Json()["id"];

  auto upd = Do(bhttp::verb::put, "/api/v2/alert-rules/" + full_id,
                json{{"enabled", false}, {"threshold", 3}, {"message", ""}}.dump());
  EXPECT_EQ(upd.status, 204) << upd.body;
  auto list = Get("/api/v2/alert-rules");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.Json().size(), 2u);
  auto first = list.Json()[0];
  EXPECT_EQ(first["id"], full_id) << "newest first";
  EXPECT_EQ(first["enabled"], false);
  EXPECT_EQ(first["threshold"], 3);
  EXPECT_FALSE(first.contains("message")) << "an empty message is left out";

  // Another tenant sees none of them and changes nothing.
  EXPECT_EQ(Get("/api/v2/alert-rules", token_b_).body, "[]");
  EXPECT_EQ(Get("/api/v2/alert-rules/" + id, token_b_).status, 404);
  EXPECT_EQ(Do(bhttp::verb::put, "/api/v2/alert-rules/" + id, R"({"threshold":9})", token_b_).status,
            204);
  EXPECT_EQ(Do(bhttp::verb::delete_, "/api/v2/alert-rules/" + id, "", token_b_).status, 204);
  EXPECT_EQ(Get("/api/v2/alert-rules/" + id).Json()["threshold"], 0);

  EXPECT_EQ(Do(bhttp::verb::delete_, "/api/v2/alert-rules/" + id).status, 204);
  EXPECT_EQ(Get("/api/v2/alert-rules/" + id).status, 404);
  auto not_uuid = Get("/api/v2/alert-rules/nope");
  EXPECT_EQ(not_uuid.status, 404);
  EXPECT_EQ(not_uuid.Json()["error"], "rule not found");
}

TEST_F(RuleRoutesTest, BadBodiesAreRefusedAndNothingIsStored) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // a part of the error text
  } cases[] = {
      {"not json", "{", ""},
      {"no condition", R"({"threshold":1})", "condition"},
      {"unknown condition", R"({"condition":"above"})", "condition must be one of gt, lt, eq, gte, lte"},
      {"condition of the wrong type", R"({"condition":5})", "condition"},
      {"threshold as text", R"({"condition":"gt","threshold":"5"})", "threshold must be a finite number"},
      {"threshold too large for a number", R"({"condition":"gt","threshold":1e999})", ""},
      {"severity of the wrong type", R"({"condition":"gt","severity":3})", "severity"},
      {"severity too long", R"({"condition":"gt","severity":"a-very-long-severity-text"})",
       "severity must be at most 20 characters"},
      {"message of the wrong type", R"({"condition":"gt","message":[]})", "message"},
      {"sensor not a UUID", R"({"condition":"gt","sensor_id":"x"})", "sensor_id"},
      {"sensor of another tenant", json{{"condition", "gt"}, {"sensor_id", sensor_b_}}.dump(),
       "sensor_id does not belong to this tenant"},
  };
  for (const auto& c : cases) {
    auto a = Do(bhttp::verb::post, "/api/v2/alert-rules", c.body);
    EXPECT_EQ(a.status, 400) << c.name << ": " << a.body;
    EXPECT_NE(a.Json().value("error", "").find(c.error), std::string::npos) << c.name << ": " << a.body;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM alert_rules_v2"), 0);

  auto made = Post("/api/v2/alert-rules", {{"condition", "gt"}});
  const std::string id = made.Json()["id"];
  for (const char* body : {R"({"condition":"between"})", R"({"enabled":"yes"})",
                           R"({"threshold":null,"severity":"123456789012345678901"})"}) {
    EXPECT_EQ(Do(bhttp::verb::put, "/api/v2/alert-rules/" + id, body).status, 400) << body;
  }
  EXPECT_EQ(Do(bhttp::verb::put, "/api/v2/alert-rules/x", "{}").status, 400);
  EXPECT_EQ(Get("/api/v2/alert-rules/" + id).Json()["condition"], "gt");
}

class MaintenanceRoutesTest : public RuleRoutesTest {};

TEST_F(MaintenanceRoutesTest, CreateListActiveGetUpdateDelete) {
  auto now = Post("/api/v2/maintenance", {{"name", "patch night"},
                                          {"starts_at", "2000-01-01T00:00:00Z"},
                                          {"ends_at", "2100-01-01T00:00:00Z"},
                                          {"sensor_id", sensor_a_}});
  ASSERT_EQ(now.status, 201) << now.body;
  const std::string id = now.Json()["id"];
  auto later = Post("/api/v2/maintenance", {{"name", "later"},
                                            {"starts_at", "2099-01-01T00:00:00+02:00"},
                                            {"ends_at", "2099-01-02T00:00:00Z"},
                                            {"recurring_cron", "0 2 * * 0"},
                                            {"device_id", nullptr}});
  ASSERT_EQ(later.status, 201) << later.body;

  auto list = Get("/api/v2/maintenance").Json();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "later") << "latest start first";
  EXPECT_EQ(list[0]["starts_at"], "2098-12-31T22:00:00Z");
  EXPECT_EQ(list[0]["recurring_cron"], "0 2 * * 0");
  EXPECT_FALSE(list[0].contains("device_id"));
  auto active = Get("/api/v2/maintenance/active").Json();
  ASSERT_EQ(active.size(), 1u) << "'active' is no window id";
  EXPECT_EQ(active[0]["id"], id);
  EXPECT_EQ(active[0]["sensor_id"], sensor_a_);

  EXPECT_EQ(Do(bhttp::verb::put, "/api/v2/maintenance/" + id,
               R"({"name":"renamed","recurring_cron":"*/10 * * * *"})")
                .status,
            204);
  auto got = Get("/api/v2/maintenance/" + id).Json();
  EXPECT_EQ(got["name"], "renamed");
  EXPECT_EQ(got["recurring_cron"], "*/10 * * * *");
  EXPECT_EQ(Do(bhttp::verb::put, "/api/v2/maintenance/" + id, R"({"recurring_cron":""})").status,
            204);
  EXPECT_FALSE(Get("/api/v2/maintenance/" + id).Json().contains("recurring_cron"))
      << "an empty expression makes the window one-off";

  EXPECT_EQ(Get("/api/v2/maintenance", token_b_).body, "[]");
  EXPECT_EQ(Get("/api/v2/maintenance/active", token_b_).body, "[]");
  EXPECT_EQ(Get("/api/v2/maintenance/" + id, token_b_).status, 404);
  EXPECT_EQ(Do(bhttp::verb::delete_, "/api/v2/maintenance/" + id, "", token_b_).status, 204);
  EXPECT_EQ(Do(bhttp::verb::delete_, "/api/v2/maintenance/" + id).status, 204);
  auto gone = Get("/api/v2/maintenance/" + id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.Json()["error"], "maintenance window not found");
}

TEST_F(MaintenanceRoutesTest, BadBodiesAreRefusedAndNothingIsStored) {
  const json ok = {{"name", "w"}, {"starts_at", "2024-05-01T00:00:00Z"},
                   {"ends_at", "2024-05-01T02:00:00Z"}};
  auto with = [&](const char* key, json value) {
    json b = ok;
    if (value.is_discarded()) {
      b.erase(key);
    } else {
      b[key] = value;
    }
    return b.dump();
  };
  const json missing = json(json::value_t::discarded);
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"no start", with("starts_at", missing), "starts_at"},
      {"start not RFC 3339", with("starts_at", "yesterday"), "starts_at must be an RFC 3339 time"},
      {"start as a number", with("starts_at", 5), "starts_at"},
      {"zero end", with("ends_at", "0001-01-01T00:00:00Z"), "ends_at must be an RFC 3339 time"},
      {"no name", with("name", missing), "name"},
      {"name of the wrong type", with("name", 1), "name"},
      {"cron of four fields", with("recurring_cron", "0 2 * *"),
       "recurring_cron: cron: expected 5 space-separated fields"},
      {"cron out of range", with("recurring_cron", "61 * * * *"),
       "recurring_cron: cron: value out of range in 61"},
      {"cron with a bad element", with("recurring_cron", "5,x * * * *"),
       "recurring_cron: cron: bad value in x"},
      {"cron too long", with("recurring_cron", std::string(101, '*')), "at most 100 characters"},
      {"device as the empty text", with("device_id", ""), "device_id must be a UUID or null"},
      {"sensor not a UUID", with("sensor_id", "s1"), "sensor_id must be a UUID or null"},
      {"device that does not exist", with("device_id", NewUUID()),
       "device_id or sensor_id names no device or sensor"},
  };
  for (const auto& c : cases) {
    auto a = Do(bhttp::verb::post, "/api/v2/maintenance", c.body);
    EXPECT_EQ(a.status, 400) << c.name << ": " << a.body;
    EXPECT_NE(a.Json().value("error", "").find(c.error), std::string::npos)
        << c.name << ": " << a.body;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM maintenance_windows"), 0);
}

// The alert list, acknowledgement and resolution over both groups.
class AlertRoutesTest : public InventoryTest {
 protected:
  void SetUp() override {
    InventoryTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    device_ = MakeDevice(tenant_a_, "core", "10.0.0.1");
    sensor_ = MakeSensor(tenant_a_, device_, {{"name", "cpu"}, {"sensor_type", "ping"}})["id"];
    user_ = Text("INSERT INTO users (tenant_id, username) VALUES ($1, 'op') RETURNING id::text",
                 tenant_a_);
  }
  std::string Open(const std::string& sensor, const std::string& device) {
    auto r = db::AlertCreate(*db_, ctx_, tenant_a_, "", sensor, device, "warning", "hot", 1.0, 2.0);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? r->id : "";
  }
  Headers UserBearer(const std::string& user, std::string_view role = "operator") {
    auto token = GenerateToken(user, tenant_a_, role, std::chrono::seconds(600), testing::kJWTSecret);
    EXPECT_TRUE(token);
    return {{"Authorization", "Bearer " + token.value_or("")}};
  }
  std::string device_, sensor_, user_;
};

TEST_F(AlertRoutesTest, ListShowsNamesAndEscalation) {
  const std::string by_sensor = Open(sensor_, device_);
  const std::string device2 = MakeDevice(tenant_a_, "edge", "10.0.0.2");
  const std::string by_device = Open("", device2);
  Sql("UPDATE alerts SET triggered_at = now() - interval '1 hour', escalation_level = 2, "
      "last_escalated_at = now() WHERE id = $1",
      by_sensor);
  Sql("INSERT INTO alerts (tenant_id, status, severity, triggered_at, is_test) "
      "VALUES ($1, 'active', 'info', now(), true)",
      tenant_a_);

  for (const auto& [path, headers] :
       std::vector<std::pair<std::string, Headers>>{{"/api/alerts", Secret(tenant_a_)},
                                                    {"/api/v2/alerts", Bearer(tenant_a_, "viewer")}}) {
    auto r = Call("GET", path, headers);
    ASSERT_EQ(r.status, 200) << path << ": " << r.body;
    auto list = r.json();
    ASSERT_EQ(list.size(), 2u) << path << ": test alerts are left out";
    EXPECT_EQ(list[0]["id"], by_device) << "newest first";
    EXPECT_EQ(list[0]["device_name"], "edge");
    EXPECT_FALSE(list[0].contains("sensor_name"));
    EXPECT_EQ(list[0]["escalation_level"], 0);
    EXPECT_EQ(list[1]["sensor_name"], "cpu");
    EXPECT_EQ(list[1]["device_name"], "core");
    EXPECT_EQ(list[1]["escalation_level"], 2);
    EXPECT_TRUE(list[1].contains("last_escalated_at"));
    EXPECT_EQ(list[1]["created_at"], "0001-01-01T00:00:00Z");
    EXPECT_FALSE(list[1].contains("value"));
  }
  EXPECT_EQ(Call("GET", "/api/v2/alerts", Bearer(tenant_b_, "viewer")).body, "[]");
  auto no_tenant = Call("GET", "/api/alerts", Secret(""));
  EXPECT_EQ(no_tenant.status, 401);
  EXPECT_EQ(no_tenant.error(), "tenant not identified");
}

TEST_F(AlertRoutesTest, AcknowledgeRecordsTheActingUser) {
  const std::string a = Open(sensor_, device_);
  const std::string other =
      Text("INSERT INTO users (tenant_id, username) VALUES ($1, 'other') RETURNING id::text",
           tenant_a_);
  // A token's user wins over the body's; a malformed body is no obstacle.
  auto r = Call("POST", "/api/v2/alerts/" + a + "/ack", UserBearer(user_),
                json{{"user_id", other}, {"message", "on it"}}.dump());
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(Text("SELECT acknowledged_by::text FROM alerts WHERE id = $1", a), user_);
  EXPECT_EQ(Text("SELECT ack_message FROM alerts WHERE id = $1", a), "on it");
  r = Call("POST", "/api/v2/alerts/" + a + "/acknowledge", UserBearer(user_), "{not json");
  EXPECT_EQ(r.status, 204) << r.body;
  // Only a body nested past the limit is refused, before anything changes.
  r = Call("POST", "/api/v2/alerts/" + a + "/acknowledge", UserBearer(user_),
           std::string(100, '[') + std::string(100, ']'));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"invalid request body: JSON nested deeper than 64 levels"})");

  // On /api the body names the user.
  r = Call("POST", "/api/alerts/" + a + "/acknowledge", Secret(tenant_a_),
           json{{"user_id", other}}.dump());
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(Text("SELECT acknowledged_by::text FROM alerts WHERE id = $1", a), other);
  r = Call("POST", "/api/alerts/" + a + "/ack", Secret(tenant_a_), "");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "user_id required (absent from both JWT and body)");

  // A user or an alert of another tenant is refused.
  const std::string stranger =
      Text("INSERT INTO users (tenant_id, username) VALUES ($1, 'x') RETURNING id::text", tenant_b_);
  r = Call("POST", "/api/alerts/" + a + "/ack", Secret(tenant_a_),
           json{{"user_id", stranger}}.dump());
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(Text("SELECT acknowledged_by::text FROM alerts WHERE id = $1", a), other);
  r = Call("POST", "/api/v2/alerts/" + a + "/ack", Bearer(tenant_b_, "admin"), "");
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_NE(r.error().find("not authorized"), std::string::npos) << r.body;
  EXPECT_EQ(Call("POST", "/api/v2/alerts/" + a + "/ack", Bearer(tenant_a_, "viewer"), "").status,
            403);
}

TEST_F(AlertRoutesTest, ResolveOnceThenInvalidState) {
  const std::string a = Open(sensor_, device_);
  auto r = Call("POST", "/api/v2/alerts/" + a + "/resolve", Bearer(tenant_a_, "operator"));
  EXPECT_EQ(r.status, 204) << r.body;
  r = Call("POST", "/api/alerts/" + a + "/resolve", Secret(tenant_a_));
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(r.error().find("invalid state"), std::string::npos) << r.body;
  r = Call("POST", "/api/alerts/" + NewUUID() + "/resolve", Secret(tenant_a_));
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(Call("GET", "/api/alerts", Secret(tenant_a_)).body, "[]");
}

// The engine runs inside the server: it starts with the server, its passes
// follow its loop, and a new alert reaches the tenant's browsers.
class EngineInServerTest : public InventoryTest {
 protected:
  ServerOptions Options() override {
    auto opts = InventoryTest::Options();
    opts.alerts.loop = &loop_;
    opts.alerts.poll = [] { return std::chrono::nanoseconds(30s); };
    return opts;
  }
  bc::testing::ManualLoop loop_;
};

TEST_F(EngineInServerTest, ADownSensorIsAnnouncedToItsTenant) {
  loop_.Sync();  // the first pass ran at the server's start
  const std::string device = MakeDevice(tenant_a_, "core", "10.0.0.1");
  const std::string sensor = MakeSensor(tenant_a_, device, {{"name", "web"}, {"sensor_type", "http"}})["id"];
  auto browser = server_->hub().Register(tenant_a_);
  auto other = server_->hub().Register(tenant_b_);
  auto r = Call("POST", "/api/metrics", Secret(tenant_a_),
                json::array({{{"sensor_id", sensor}, {"channel", "value"}, {"value", 0},
                              {"status", "crit"}}})
                    .dump());
  ASSERT_EQ(r.status, 202) << r.body;
  loop_.Advance(30s);
  loop_.Sync();

  auto list = Call("GET", "/api/v2/alerts", Bearer(tenant_a_, "viewer")).json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["severity"], "error");
  EXPECT_EQ(list[0]["message"], "core / web is down (no response)");

  // The metric message of the ingest comes first, then the alert.
  bool closed = false;
  std::vector<json> got;
  while (auto m = browser->Next(&closed)) got.push_back(json::parse(*m));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]["type"], "alert");
  EXPECT_EQ(got[1]["id"], list[0]["id"]);
  EXPECT_EQ(got[1]["sensorID"], sensor);
  EXPECT_EQ(got[1]["deviceID"], device);
  EXPECT_EQ(got[1]["suppressed"], false);
  EXPECT_EQ(other->Queued(), 0u) << "another tenant hears nothing";
}

}  // namespace
}  // namespace bc::control
