// The device routes against a migrated database over real HTTP.
#include <mutex>
#include <vector>

#include "base/log.h"
#include "control/testing/api_fixture.h"

namespace bc::control::testing {
namespace {

using nlohmann::json;

class DeviceRoutesTest : public InventoryTest {
 protected:
  long Devices(const std::string& tenant) {
    return Count("SELECT count(*) FROM devices WHERE tenant_id = $1::uuid", tenant);
  }
};

TEST_F(DeviceRoutesTest, CreateReadUpdateListDelete) {
  Reply r = Call("POST", "/api/devices", Secret(tenant_a_),
                 R"({"name":"core","address":"10.0.0.1","device_type":"router",
                     "config":{"site":"north"},"unknown_member":[1,2]})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.headers["Content-Type"], "application/json; charset=utf-8");
  const std::string id = r.json()["id"];
  EXPECT_TRUE(IsUUID(id));
  EXPECT_EQ(r.json().size(), 1u);

  r = Call("GET", "/api/devices/" + id, Secret(tenant_a_));
  ASSERT_EQ(r.status, 200) << r.body;
  json d = r.json();
  EXPECT_EQ(d["id"], id);
  EXPECT_EQ(d["tenant_id"], tenant_a_);
  EXPECT_EQ(d["name"], "core");
  EXPECT_EQ(d["address"], "10.0.0.1");
  EXPECT_EQ(d["device_type"], "router");
  EXPECT_EQ(d["status"], "unknown");
  EXPECT_EQ(d["config"], json({{"site", "north"}}));

  // Absent and null members keep what is stored.
  r = Call("PUT", "/api/devices/" + id, Secret(tenant_a_),
           R"({"status":"paused","name":null,"config":null})");
  ASSERT_EQ(r.status, 204) << r.body;
  EXPECT_TRUE(r.body.empty());
  d = Call("GET", "/api/devices/" + id, Secret(tenant_a_)).json();
  EXPECT_EQ(d["status"], "paused");
  EXPECT_EQ(d["name"], "core");
  EXPECT_EQ(d["config"], json({{"site", "north"}}));

  r = Call("GET", "/api/devices", Secret(tenant_a_));
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.json().size(), 1u);
  EXPECT_EQ(r.json()[0]["id"], id);
  EXPECT_EQ(Call("GET", "/api/devices", Secret(tenant_b_)).body, "[]");

  r = Call("DELETE", "/api/devices/" + id, Secret(tenant_a_));
  EXPECT_EQ(r.status, 204) << r.body;
  r = Call("GET", "/api/devices/" + id, Secret(tenant_a_));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.error(), "DeviceGet: db: record not found");
  // Deleting again finds nothing: 404 with the store's text.
  r = Call("DELETE", "/api/devices/" + id, Secret(tenant_a_));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.error(), "DeviceDelete: db: record not found");
}

TEST_F(DeviceRoutesTest, OneDevicePerAddressAndTenant) {
  const std::string first = MakeDevice(tenant_a_, "a", "192.0.2.7");
  Reply r = Call("POST", "/api/devices", Secret(tenant_a_),
                 R"({"name":"another name","address":"192.0.2.7"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, R"({"error":"a device with this address already exists","id":")" + first +
                        R"("})");
  EXPECT_EQ(Devices(tenant_a_), 1);
  EXPECT_EQ(Text("SELECT name FROM devices WHERE id = $1::uuid", first), "a");

  // The same address in another tenant is another device; an address that
  // differs only in letter case is another address.
  const std::string other = MakeDevice(tenant_b_, "a", "192.0.2.7");
  EXPECT_NE(other, first);
  MakeDevice(tenant_a_, "b", "Host.example");
  EXPECT_EQ(Call("POST", "/api/devices", Secret(tenant_a_),
                 R"({"name":"c","address":"host.example"})").status,
            201);
  EXPECT_EQ(Devices(tenant_a_), 3);
  EXPECT_EQ(Devices(tenant_b_), 1);
}

TEST_F(DeviceRoutesTest, GroupMustBeTheTenants) {
  const std::string group_b = Text(
      "INSERT INTO device_groups (tenant_id, name) VALUES ($1::uuid, 'b') RETURNING id::text",
      tenant_b_);
  const std::string group_a = Text(
      "INSERT INTO device_groups (tenant_id, name) VALUES ($1::uuid, 'a') RETURNING id::text",
      tenant_a_);
  for (const std::string& group : {group_b, NewUUID()}) {
    Reply r = Call("POST", "/api/devices", Secret(tenant_a_),
                   json{{"name", "x"}, {"address", "10.1.1.1"}, {"group_id", group}}.dump());
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.error(), "group_id does not belong to this tenant");
  }
  EXPECT_EQ(Devices(tenant_a_), 0);

  Reply r = Call("POST", "/api/devices", Secret(tenant_a_),
                 json{{"name", "x"}, {"address", "10.1.1.1"}, {"group_id", group_a}}.dump());
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(Text("SELECT group_id::text FROM devices WHERE id = $1::uuid",
                 r.json()["id"].get<std::string>()),
            group_a);
  // An empty group_id files the device nowhere.
  r = Call("POST", "/api/devices", Secret(tenant_a_),
           R"({"name":"y","address":"10.1.1.2","group_id":""})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(Text("SELECT COALESCE(group_id::text, 'none') FROM devices WHERE id = $1::uuid",
                 r.json()["id"].get<std::string>()),
            "none");
}

// Every route that names a device refuses one of another tenant, whichever
// credentials name the tenant, and leaves it as it was.
TEST_F(DeviceRoutesTest, AnotherTenantsDeviceIsNeverReadChangedOrDeleted) {
  const std::string theirs = MakeDevice(tenant_b_, "theirs", "10.9.9.9");
  const std::string sensor =
      MakeSensor(tenant_b_, theirs, {{"name", "ping"}, {"sensor_type", "ping"}})["id"];
  MakeDevice(tenant_a_, "mine", "10.9.9.9");

  struct Caller {
    const char* name;
    std::string prefix;
    Headers headers;
  };
  const Caller callers[] = {
      {"control secret", "/api", Secret(tenant_a_)},
      {"API key", "/api", APIKey(tenant_a_)},
      {"bearer token", "/api/v2", Bearer(tenant_a_, "admin")},
  };
  for (const auto& c : callers) {
    SCOPED_TRACE(c.name);
    const std::string dev = c.prefix + "/devices/" + theirs;
    Reply r = Call("GET", dev, c.headers);
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(r.error(), "DeviceGet: db: not authorized");
    r = Call("PUT", dev, c.headers, R"({"name":"stolen","status":"paused"})");
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(r.error(), "DeviceUpdate: db: not authorized");
    r = Call("GET", dev + "/sensors", c.headers);
    EXPECT_EQ(r.status, 404) << r.body;
    r = Call("POST", dev + "/sensors", c.headers, R"({"name":"x","sensor_type":"ping"})");
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(r.error(), "SensorCreate: db: not authorized");
    r = Call("DELETE", dev, c.headers);
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(r.error(), "DeviceDelete: db: not authorized");
    // The list holds only the caller's own device.
    r = Call("GET", c.prefix + "/devices", c.headers);
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(r.json().size(), 1u);
    EXPECT_EQ(r.json()[0]["name"], "mine");
  }
  EXPECT_EQ(Text("SELECT name || ' ' || status FROM devices WHERE id = $1::uuid", theirs),
            "theirs unknown");
  EXPECT_EQ(Count("SELECT count(*) FROM sensors WHERE device_id = $1::uuid", theirs), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM sensors WHERE id = $1::uuid", sensor), 1);
}

// On /api/v2 the tenant is the token's: a header naming another one is
// dropped by the token guard.
TEST_F(DeviceRoutesTest, BearerTokensActForTheirOwnTenant) {
  MakeDevice(tenant_b_, "theirs", "10.0.0.2");
  Headers h = Bearer(tenant_a_, "operator");
  h["X-Tenant-ID"] = tenant_b_;
  Reply r = Call("POST", "/api/v2/devices", h, R"({"name":"mine","address":"10.0.0.2"})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(Devices(tenant_a_), 1);
  r = Call("GET", "/api/v2/devices", h);
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.json().size(), 1u);
  EXPECT_EQ(r.json()[0]["name"], "mine");
  // A viewer may read but not create.
  EXPECT_EQ(Call("POST", "/api/v2/devices", Bearer(tenant_a_, "viewer"),
                 R"({"name":"v","address":"10.0.0.3"})").status,
            403);
  EXPECT_EQ(Devices(tenant_a_), 1);
}

TEST_F(DeviceRoutesTest, BadInputIsRefusedAndNothingIsWritten) {
  const std::string dev = MakeDevice(tenant_a_, "keep", "10.0.0.1");
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "[";
  struct Case {
    const char* name;
    std::string method, path;
    Headers headers;
    std::string body;
    int status;
    std::string error;
  };
  const Headers a = Secret(tenant_a_);
  const Case cases[] = {
      {"empty body", "POST", "/api/devices", a, "", 400, "invalid request body: EOF"},
      {"malformed", "POST", "/api/devices", a, "{\"name\":", 400, "invalid request body: malformed JSON"},
      {"array body", "POST", "/api/devices", a, "[1]", 400, "invalid request body: expected a JSON object"},
      {"no address", "POST", "/api/devices", a, R"({"name":"x"})", 400, "invalid request body: address is required"},
      {"empty name", "POST", "/api/devices", a, R"({"name":"","address":"y"})", 400, "invalid request body: name is required"},
      {"numeric name", "POST", "/api/devices", a, R"({"name":5,"address":"y"})", 400, "invalid request body: name must be a string"},
      {"object address", "POST", "/api/devices", a, R"({"name":"x","address":{}})", 400, "invalid request body: address must be a string"},
      {"NUL in name", "POST", "/api/devices", a, R"({"name":"a\u0000b","address":"y"})", 400, "invalid request body: name must be a string without NUL characters"},
      {"numeric type", "POST", "/api/devices", a, R"({"name":"x","address":"y","device_type":1})", 400, "invalid request body: device_type must be a string or null"},
      {"group not a UUID", "POST", "/api/devices", a, R"({"name":"x","address":"y","group_id":"g1"})", 400, "invalid request body: group_id must be a UUID"},
      {"group a number", "POST", "/api/devices", a, R"({"name":"x","address":"y","group_id":7})", 400, "invalid request body: group_id must be a string or null"},
      {"config a list", "POST", "/api/devices", a, R"({"name":"x","address":"y","config":[1]})", 400, "config must be a JSON object"},
      {"config with NUL", "POST", "/api/devices", a, R"({"name":"x","address":"y","config":{"k":"\u0000"}})", 400, "config must not contain NUL characters"},
      {"tenant not a UUID", "POST", "/api/devices", Secret("acme"), R"({"name":"x","address":"y"})", 400, "invalid tenant id: must be a UUID"},
      {"no tenant", "POST", "/api/devices", Secret(""), R"({"name":"x","address":"y"})", 401, "tenant not identified"},
      {"unknown tenant", "POST", "/api/devices", Secret(NewUUID()), R"({"name":"x","address":"y"})", 404, "DeviceCreate: db: not authorized"},
      {"device id not a UUID", "GET", "/api/devices/router-1", a, "", 400, "invalid device id: must be a UUID"},
      {"delete id not a UUID", "DELETE", "/api/devices/1", a, "", 400, "invalid device id: must be a UUID"},
      {"update name a number", "PUT", "/api/devices/" + dev, a, R"({"name":5})", 400, "invalid request body: name must be a string or null"},
      {"update status a flag", "PUT", "/api/devices/" + dev, a, R"({"status":true})", 400, "invalid request body: status must be a string or null"},
      {"update config a text", "PUT", "/api/devices/" + dev, a, R"({"config":"x"})", 400, "config must be a JSON object"},
      {"update config too deep", "PUT", "/api/devices/" + dev, a, R"({"config":{"a":)" + deep.substr(0, 40) + std::string(40, ']') + "}}", 400, "config nests too deeply (at most 32 levels)"},
      {"nesting beyond any stack", "PUT", "/api/devices/" + dev, a, R"({"config":{"a":)" + deep + std::string(deep.size(), ']') + "}}", 400, "config nests too deeply (at most 32 levels)"},
      {"update no body", "PUT", "/api/devices/" + dev, a, "", 400, "invalid request body: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Call(c.method, c.path, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM devices"), 1);
  json d = Call("GET", "/api/devices/" + dev, a).json();
  EXPECT_EQ(d["name"], "keep");
  EXPECT_EQ(d["status"], "unknown");
  EXPECT_EQ(d.value("config", json::object()), json::object());
}

std::mutex log_mu;
std::vector<std::string> log_lines;
void CaptureLog(std::string_view line) {
  std::lock_guard lk(log_mu);
  log_lines.emplace_back(line);
}

// A failing database is reported as such, with a generic message: never as
// "not found", and never with the database's own text.
TEST_F(DeviceRoutesTest, DatabaseFailuresGiveAGenericAnswerAndALogLine) {
  const std::string dev = MakeDevice(tenant_a_, "x", "10.0.0.1");
  Sql(R"(ALTER FUNCTION "device-rone"(uuid, uuid) RENAME TO "device-rone-gone")");
  Sql(R"(ALTER FUNCTION "device-rall"(uuid) RENAME TO "device-rall-gone")");
  SetLogSink(CaptureLog);
  Reply get = Call("GET", "/api/devices/" + dev, Secret(tenant_a_));
  Reply list = Call("GET", "/api/devices", Secret(tenant_a_));
  SetLogSink(nullptr);
  for (const Reply& r : {get, list}) {
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":"internal server error"})");
  }
  std::lock_guard lk(log_mu);
  ASSERT_EQ(log_lines.size(), 2u);
  EXPECT_NE(log_lines[0].find("[api] GET /api/devices/" + dev + ": DeviceGet: "), std::string::npos)
      << log_lines[0];
  EXPECT_NE(log_lines[0].find("device-rone"), std::string::npos) << log_lines[0];
  EXPECT_NE(log_lines[1].find("DeviceList: "), std::string::npos) << log_lines[1];
}

}  // namespace
}  // namespace bc::control::testing
