// The sensor routes and the sensor node's check list against a migrated
// database over real HTTP.
#include <algorithm>

#include "base/strings.h"
#include "control/testing/api_fixture.h"
#include "crypto/fieldcrypt.h"
#include "db/sensor_status.h"

namespace bc::control::testing {
namespace {

using nlohmann::json;

class SensorRoutesTest : public InventoryTest {
 protected:
  void SetUp() override {
    InventoryTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    device_ = MakeDevice(tenant_a_, "core", "10.0.0.1");
  }
  json StoredConfig(const std::string& sensor) {
    return json::parse(Text("SELECT config::text FROM sensors WHERE id = $1::uuid", sensor));
  }
  long Sensors() { return Count("SELECT count(*) FROM sensors"); }
  std::string device_;
};

TEST_F(SensorRoutesTest, CreateReadUpdateListDelete) {
  json made = MakeSensor(tenant_a_, device_,
                         {{"name", "snmp"},
                          {"sensor_type", "snmp"},
                          {"interval", "30s"},
                          {"config", {{"target", "10.0.0.9"}, {"params", {{"community", "public"}}}}}});
  ASSERT_EQ(made.size(), 1u) << made;
  const std::string id = made["id"];

  // Secrets are kept encrypted and read in clear.
  json stored = StoredConfig(id);
  ASSERT_TRUE(stored["params"]["community"].is_string());
  EXPECT_NE(stored["params"]["community"], "public");
  Reply r = Call("GET", "/api/sensors/" + id, Secret(tenant_a_));
  ASSERT_EQ(r.status, 200) << r.body;
  json s = r.json();
  EXPECT_EQ(s["id"], id);
  EXPECT_EQ(s["device_id"], device_);
  EXPECT_EQ(s["tenant_id"], tenant_a_);
  EXPECT_EQ(s["sensor_type"], "snmp");
  EXPECT_EQ(s["status"], "unknown");
  EXPECT_EQ(s["is_paused"], false);
  EXPECT_EQ(s["config"]["params"]["community"], "public");
  EXPECT_EQ(Text("SELECT extract(epoch FROM \"interval\")::int::text FROM sensors WHERE id = "
                 "$1::uuid",
                 id),
            "30");

  r = Call("GET", "/api/devices/" + device_ + "/sensors", Secret(tenant_a_));
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.json().size(), 1u);
  EXPECT_EQ(r.json()[0]["name"], "snmp");

  r = Call("PUT", "/api/sensors/" + id, Secret(tenant_a_), R"({"interval":"2m","is_paused":true})");
  ASSERT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(Text("SELECT extract(epoch FROM \"interval\")::int || ' ' || is_paused FROM sensors "
                 "WHERE id = $1::uuid",
                 id),
            "120 true");
  EXPECT_EQ(StoredConfig(id)["target"], "10.0.0.9");  // config absent: kept

  r = Call("PUT", "/api/sensors/" + id, Secret(tenant_a_),
           R"({"config":{"target":"10.0.0.10"},"interval":null,"is_paused":false})");
  ASSERT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(StoredConfig(id), json({{"target", "10.0.0.10"}}));
  EXPECT_EQ(Text("SELECT extract(epoch FROM \"interval\")::int || ' ' || is_paused FROM sensors "
                 "WHERE id = $1::uuid",
                 id),
            "120 false");

  EXPECT_EQ(Call("DELETE", "/api/v2/sensors/" + id, Bearer(tenant_a_, "operator")).status, 204);
  r = Call("GET", "/api/sensors/" + id, Secret(tenant_a_));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.error(), "SensorGet: db: record not found");
  r = Call("DELETE", "/api/sensors/" + id, Secret(tenant_a_));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.error(), "SensorDelete: db: record not found");
}

TEST_F(SensorRoutesTest, PushSensorTokenIsShownOnceAndSurvivesEdits) {
  json made = MakeSensor(tenant_a_, device_, {{"name", "push"}, {"sensor_type", "pushsensor"}});
  const std::string id = made["id"];
  const std::string token = made["push_ingest_token"];
  ASSERT_EQ(token.size(), 64u);
  EXPECT_TRUE(std::all_of(token.begin(), token.end(),
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  EXPECT_EQ(made["push_url"], "/api/v2/sensors/" + id + "/push");
  EXPECT_EQ(made["note"], "Save this token — it will not be shown again.");
  EXPECT_EQ(made.size(), 4u);

  const json only_hash{{"push_ingest_token_hash", HashKey(token)}};
  EXPECT_EQ(StoredConfig(id), only_hash);
  Reply r = Call("GET", "/api/sensors/" + id, Secret(tenant_a_));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["config"], only_hash);
  EXPECT_EQ(r.body.find(token), std::string::npos);

  // Edits keep the hash, whatever the new configuration says about it.
  for (const char* body :
       {R"({"config":{"label":"door sensor"}})",
        R"({"config":{"label":"door sensor","push_ingest_token_hash":"chosen-by-client"}})",
        R"({"is_paused":true})"}) {
    SCOPED_TRACE(body);
    ASSERT_EQ(Call("PUT", "/api/sensors/" + id, Secret(tenant_a_), body).status, 204);
    EXPECT_EQ(StoredConfig(id), json({{"label", "door sensor"},
                                      {"push_ingest_token_hash", HashKey(token)}}));
  }

  // A hash in the create body is replaced by the server's own.
  made = MakeSensor(tenant_a_, device_,
                    {{"name", "push2"},
                     {"sensor_type", "pushsensor"},
                     {"config", {{"push_ingest_token_hash", "mine"}, {"a", 1}}}});
  EXPECT_EQ(StoredConfig(made["id"]),
            json({{"a", 1},
                  {"push_ingest_token_hash", HashKey(made["push_ingest_token"].get<std::string>())}}));
  // Other types get no token.
  made = MakeSensor(tenant_a_, device_, {{"name", "ping"}, {"sensor_type", "ping"}});
  EXPECT_EQ(made.size(), 1u) << made;
}

TEST_F(SensorRoutesTest, NodeBinding) {
  const std::string node = NewUUID();
  json made = MakeSensor(tenant_a_, device_,
                         {{"name", "bound"}, {"sensor_type", "ping"}, {"sensor_node_id", node}});
  EXPECT_EQ(Text("SELECT sensor_node_id::text FROM sensors WHERE id = $1::uuid",
                 made["id"].get<std::string>()),
            node);
  made = MakeSensor(tenant_a_, device_,
                    {{"name", "free"}, {"sensor_type", "ping"}, {"sensor_node_id", nullptr}});
  EXPECT_EQ(Text("SELECT COALESCE(sensor_node_id::text, 'none') FROM sensors WHERE id = $1::uuid",
                 made["id"].get<std::string>()),
            "none");
}

TEST_F(SensorRoutesTest, BadInputIsRefusedAndNothingIsWritten) {
  const std::string keep =
      MakeSensor(tenant_a_, device_, {{"name", "keep"}, {"sensor_type", "ping"}})["id"];
  const std::string create = "/api/devices/" + device_ + "/sensors";
  const std::string update = "/api/sensors/" + keep;
  struct Case {
    const char* name;
    std::string method, path, body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"config null", "POST", create, R"({"name":"x","sensor_type":"ping","config":null})", 400, "config must be a JSON object"},
      {"config a list", "POST", create, R"({"name":"x","sensor_type":"disk","config":[1]})", 400, "config must be a JSON object"},
      {"exec without command", "POST", create, R"({"name":"x","sensor_type":"exec","config":{"argv":[],"command":"  "}})", 400, "exec config: either argv or command is required"},
      {"httpjson channel without path", "POST", create, R"({"name":"x","sensor_type":"httpjson","config":{"url":"http://h","channels":[{"name":"a","path":"$.a"},{"name":"b"}]}})", 400, "httpjson config: channel[1] requires name and path"},
      {"promscrape without url", "POST", create, R"({"name":"x","sensor_type":"promscrape","config":{"metrics":[]}})", 400, "promscrape config: url is required"},
      {"push config a list", "POST", create, R"({"name":"x","sensor_type":"pushsensor","config":[]})", 400, "config must be a JSON object"},
      {"no name", "POST", create, R"({"sensor_type":"ping"})", 400, "invalid request body: name is required"},
      {"numeric type", "POST", create, R"({"name":"x","sensor_type":5})", 400, "invalid request body: sensor_type must be a string"},
      {"numeric interval", "POST", create, R"({"name":"x","sensor_type":"ping","interval":30})", 400, "invalid request body: interval must be a string or null"},
      {"bad interval", "POST", create, R"({"name":"x","sensor_type":"ping","interval":"every now and then"})", 400, R"(invalid interval "every now and then")"},
      {"huge interval", "POST", create, R"({"name":"x","sensor_type":"ping","interval":"999999999999 years"})", 400, R"(invalid interval "999999999999 years")"},
      {"node not a UUID", "POST", create, R"({"name":"x","sensor_type":"ping","sensor_node_id":"probe-1"})", 400, "invalid request body: sensor_node_id must be a UUID"},
      {"push with bad node", "POST", create, R"({"name":"x","sensor_type":"pushsensor","sensor_node_id":"probe-1"})", 400, "invalid request body: sensor_node_id must be a UUID"},
      {"config with NUL key", "POST", create, R"({"name":"x","sensor_type":"ping","config":{"a\u0000":1}})", 400, "config must not contain NUL characters"},
      {"device not a UUID", "POST", "/api/devices/core/sensors", R"({"name":"x","sensor_type":"ping"})", 400, "invalid device id: must be a UUID"},
      {"unknown device", "POST", "/api/devices/" + NewUUID() + "/sensors", R"({"name":"x","sensor_type":"ping"})", 404, "SensorCreate: db: not authorized"},
      {"paused a text", "PUT", update, R"({"is_paused":"yes"})", 400, "invalid request body: is_paused must be true, false or null"},
      {"update bad interval", "PUT", update, R"({"interval":"soon"})", 400, R"(invalid interval "soon")"},
      {"update config a text", "PUT", update, R"({"config":"x"})", 400, "config must be a JSON object"},
      {"update sensor not a UUID", "PUT", "/api/sensors/x", R"({"is_paused":true})", 400, "invalid sensor id: must be a UUID"},
      {"update unknown sensor", "PUT", "/api/sensors/" + NewUUID(), R"({"is_paused":true})", 404, "SensorUpdate: db: record not found"},
      {"get sensor not a UUID", "GET", "/api/sensors/x", "", 400, "invalid sensor id: must be a UUID"},
      {"list of a device not a UUID", "GET", "/api/devices/x/sensors", "", 400, "invalid device id: must be a UUID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Call(c.method, c.path, Secret(tenant_a_), c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(Sensors(), 1);
  EXPECT_EQ(Text("SELECT extract(epoch FROM \"interval\")::int || ' ' || is_paused || ' ' || "
                 "config::text FROM sensors WHERE id = $1::uuid",
                 keep),
            "60 false {}");
}

TEST_F(SensorRoutesTest, AnotherTenantsSensorIsNeverReadChangedOrDeleted) {
  const std::string their_device = MakeDevice(tenant_b_, "theirs", "10.0.0.1");
  const std::string theirs =
      MakeSensor(tenant_b_, their_device,
                 {{"name", "theirs"}, {"sensor_type", "ping"}, {"config", {{"password", "p"}}}})["id"];
  const std::string before = Text("SELECT config::text FROM sensors WHERE id = $1::uuid", theirs);
  for (const Headers& h : {Secret(tenant_a_), APIKey(tenant_a_)}) {
    Reply r = Call("GET", "/api/sensors/" + theirs, h);
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(r.error(), "SensorGet: db: not authorized");
    r = Call("PUT", "/api/sensors/" + theirs, h, R"({"config":{"password":"x"},"is_paused":true})");
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(r.error(), "SensorUpdate: db: not authorized");
    r = Call("DELETE", "/api/sensors/" + theirs, h);
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(r.error(), "SensorDelete: db: not authorized");
  }
  EXPECT_EQ(Call("DELETE", "/api/v2/sensors/" + theirs, Bearer(tenant_a_, "admin")).status, 404);
  EXPECT_EQ(Text("SELECT config::text FROM sensors WHERE id = $1::uuid AND NOT is_paused", theirs),
            before);
}

// What a sensor agent fetches with its API key: the checks of the key's
// tenant for its node.
TEST_F(SensorRoutesTest, CheckListOfASensorNode) {
  const std::string node = NewUUID();
  const std::string exec = MakeSensor(
      tenant_a_, device_,
      {{"name", "script"},
       {"sensor_type", "exec"},
       {"interval", "90s"},
       {"config", {{"argv", {"/bin/echo", "hi"}}, {"params", {{"password", "s3cret"}}}}}})["id"];
  const std::string disk = MakeSensor(
      tenant_a_, device_,
      {{"name", "disk"},
       {"sensor_type", "disk"},
       {"sensor_node_id", node},
       {"config", {{"target", "/data"}, {"warn", 80}, {"params", {{"path", "/"}}}}}})["id"];
  const std::string bare =
      MakeSensor(tenant_a_, device_, {{"name", "ping"}, {"sensor_type", "ping"}})["id"];
  // Not listed: paused, pinned elsewhere, another tenant's.
  const std::string paused =
      MakeSensor(tenant_a_, device_, {{"name", "p"}, {"sensor_type", "ping"}})["id"];
  ASSERT_EQ(Call("PUT", "/api/sensors/" + paused, Secret(tenant_a_), R"({"is_paused":true})").status,
            204);
  MakeSensor(tenant_a_, device_,
             {{"name", "elsewhere"}, {"sensor_type", "ping"}, {"sensor_node_id", NewUUID()}});
  MakeSensor(tenant_b_, MakeDevice(tenant_b_, "b", "10.2.2.2"),
             {{"name", "b"}, {"sensor_type", "ping"}});

  const std::string path = "/api/sensors?sensor_node_id=" + node;
  for (const Headers& h : {APIKey(tenant_a_), APIKey("", bare), Secret(tenant_a_)}) {
    Reply r = Call("GET", path, h);
    ASSERT_EQ(r.status, 200) << r.body;
    auto list = nlohmann::ordered_json::parse(r.body);
    ASSERT_EQ(list.size(), 3u) << r.body;
    for (const auto& e : list) {
      std::vector<std::string> keys;
      for (const auto& [k, v] : e.items()) keys.push_back(k);
      EXPECT_EQ(keys, (std::vector<std::string>{"device_id", "sensor_id", "plugin_name", "target",
                                                "params", "interval_seconds"}));
      EXPECT_EQ(e["device_id"], device_);
    }
    // Oldest first.
    EXPECT_EQ(list[0]["sensor_id"], exec);
    EXPECT_EQ(list[1]["sensor_id"], disk);
    EXPECT_EQ(list[2]["sensor_id"], bare);

    // A custom script gets its whole configuration, as the store gives it.
    auto stored = db::SensorNodeConfigs(*db_, ctx_, tenant_a_, node);
    ASSERT_TRUE(stored) << stored.error().Message();
    EXPECT_EQ(list[0]["plugin_name"], "exec");
    EXPECT_EQ(list[0]["target"], "10.0.0.1");
    EXPECT_EQ(list[0]["interval_seconds"], 90);
    EXPECT_EQ(list[0]["params"]["config_json"], (*stored)[0].config.bytes);
    EXPECT_EQ(json::parse(list[0]["params"]["config_json"].get<std::string>())["params"]["password"],
              "s3cret");
    EXPECT_EQ(list[0]["params"]["password"], "s3cret");

    EXPECT_EQ(list[1]["target"], "/data");
    EXPECT_EQ(list[1]["params"], nlohmann::ordered_json({{"path", "/"}, {"warn", "80"}}));
    EXPECT_EQ(list[1]["interval_seconds"], 60);

    EXPECT_EQ(list[2]["plugin_name"], "ping");
    EXPECT_EQ(list[2]["target"], "10.0.0.1");
    EXPECT_EQ(list[2]["params"], nlohmann::ordered_json::object());
  }

  // The node id is checked before anything else.
  Reply r = Call("GET", "/api/sensors", Secret(""));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "sensor_node_id query parameter is required");
  r = Call("GET", "/api/sensors?sensor_node_id=", APIKey(tenant_a_));
  EXPECT_EQ(r.error(), "sensor_node_id query parameter is required");
  r = Call("GET", "/api/sensors?sensor_node_id=probe-1", APIKey(tenant_a_));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "invalid sensor_node_id: must be a UUID");
  r = Call("GET", path, Secret(""));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.error(), "tenant not identified");
  // Another tenant's key sees its own tenant's checks; none once they pause.
  EXPECT_EQ(Call("GET", path, APIKey(tenant_b_)).body, R"([{"device_id":")" +
                Text("SELECT device_id::text FROM sensors WHERE tenant_id = $1::uuid", tenant_b_) +
                R"(","sensor_id":")" +
                Text("SELECT id::text FROM sensors WHERE tenant_id = $1::uuid", tenant_b_) +
                R"(","plugin_name":"ping","target":"10.2.2.2","params":{},"interval_seconds":60}])");
  Sql("UPDATE sensors SET is_paused = true WHERE tenant_id = $1::uuid", tenant_b_);
  EXPECT_EQ(Call("GET", path, APIKey(tenant_b_)).body, "[]");
}

// A secret that does not decrypt is never handed on as if it were the
// secret: the read fails, the check list leaves the sensor out.
TEST_F(SensorRoutesTest, UndecryptableSecretsAreNeverHandedOut) {
  const std::string id = MakeSensor(tenant_a_, device_,
                                    {{"name", "snmp"},
                                     {"sensor_type", "snmp"},
                                     {"config", {{"params", {{"community", "public"}}}}}})["id"];
  const std::string ok =
      MakeSensor(tenant_a_, device_, {{"name", "ping"}, {"sensor_type", "ping"}})["id"];
  // Encrypted under another key.
  setenv(crypto::kKeyEnv, db::kOtherTestKey, 1);
  auto foreign = crypto::Encrypt("public");
  setenv(crypto::kKeyEnv, db::kTestKey, 1);
  ASSERT_TRUE(foreign);
  Sql("UPDATE sensors SET config = jsonb_build_object('params', jsonb_build_object('community', "
      "$2::text)) WHERE id = $1::uuid",
      id, *foreign);

  Reply r = Call("GET", "/api/sensors/" + id, Secret(tenant_a_));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"internal server error"})");
  r = Call("GET", "/api/sensors?sensor_node_id=" + NewUUID(), APIKey(tenant_a_));
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.json().size(), 1u) << r.body;
  EXPECT_EQ(r.json()[0]["sensor_id"], ok);
  EXPECT_EQ(r.body.find(*foreign), std::string::npos);
}

}  // namespace
}  // namespace bc::control::testing
