// The groups, tree and sensor-link routes against a migrated database,
// through the real route table and token guard.
#include <mutex>

#include "base/log.h"
#include "base/uuid.h"
#include "control/inventory/tree.h"
#include "control/testing/api_fixture.h"
#include "db/devices.h"
#include "db/groups.h"
#include "db/sensors.h"

namespace bc::control {

namespace bhttp = boost::beast::http;

namespace {

using nlohmann::json;
using testing::Answer;

class GroupsAPITest : public testing::APITest {
 protected:
  std::string NewGroup(const std::string& body, const std::string& token = "") {
    Answer a = Do(bhttp::verb::post, "/api/v2/groups", body, token);
    EXPECT_EQ(a.status, 201) << a.body;
    return a.Json().value("id", "");
  }
  std::string NewDevice(const std::string& tenant, const std::string& address,
                        const std::string& status = "unknown") {
    auto d = db::DeviceCreate(*db_, ctx_, tenant, "dev " + address, address, std::nullopt,
                              std::nullopt, RawJson{});
    EXPECT_TRUE(d) << d.error().Message();
    if (!d) return "";
    Sql("UPDATE devices SET status = $2 WHERE id = $1", d->id, status);
    return d->id;
  }
  std::string NewSensor(const std::string& tenant, const std::string& device) {
    auto s = db::SensorCreate(*db_, ctx_, tenant, device, "s", "ping", RawJson{}, "");
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : "";
  }
  std::string GroupOf(const std::string& device) {
    return Text("SELECT group_id::text FROM devices WHERE id = $1", device);
  }
};

TEST_F(GroupsAPITest, CreateReadUpdateDelete) {
  const std::string top = NewGroup(R"({"name":"Site"})");
  const std::string rack = NewGroup(
      R"({"name":" Rack 4 ","parent_id":")" + top +
      R"(","description":"cold aisle","location":"Berlin","latitude":52.5,"longitude":13.4,"config":{"floor":2}})");

  Answer got = Get("/api/v2/groups/" + rack);
  ASSERT_EQ(got.status, 200) << got.body;
  json g = got.Json();
  EXPECT_EQ(g["name"], "Rack 4");
  EXPECT_EQ(g["parent_id"], top);
  EXPECT_EQ(g["tenant_id"], tenant_a_);
  EXPECT_EQ(g["latitude"], 52.5);
  EXPECT_EQ(g["config"], json({{"floor", 2}}));

  Answer put = Do(bhttp::verb::put, "/api/v2/groups/" + rack,
                  R"({"name":"Rack 5","clear_location":true,"latitude":1})");
  EXPECT_EQ(put.status, 204) << put.body;
  EXPECT_EQ(put.body, "");
  g = Get("/api/v2/groups/" + rack).Json();
  EXPECT_EQ(g["name"], "Rack 5");
  EXPECT_EQ(g["description"], "cold aisle");
  EXPECT_FALSE(g.contains("location") || g.contains("latitude"));
  EXPECT_EQ(g["parent_id"], top) << "an update never moves";

  Answer list = Get("/api/v2/groups");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.Json().size(), 2u);
  EXPECT_EQ(list.Json()[0]["name"], "Rack 5");

  EXPECT_EQ(Do(bhttp::verb::delete_, "/api/v2/groups/" + top).status, 204);
  g = Get("/api/v2/groups/" + rack).Json();
  EXPECT_FALSE(g.contains("parent_id")) << "the child of a deleted root becomes a root";
  EXPECT_EQ(Get("/api/v2/groups").body.find(top), std::string::npos);
}

TEST_F(GroupsAPITest, StoreErrorsAnswerByKind) {
  const std::string mine = NewGroup(R"({"name":"mine"})");
  const std::string theirs = NewGroup(R"({"name":"theirs"})", token_b_);
  struct Case {
    const char* what;
    bhttp::verb method;
    std::string path, body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"blank name", bhttp::verb::post, "/api/v2/groups", R"({"name":"   "})", 400,
       "GroupCreate: db: invalid input"},
      {"no name", bhttp::verb::post, "/api/v2/groups", R"({"description":"x"})", 400,
       "invalid request body: name is required"},
      {"parent of another tenant", bhttp::verb::post, "/api/v2/groups",
       R"({"name":"x","parent_id":")" + theirs + R"("})", 400, "GroupCreate: db: invalid input"},
      {"name that is no text", bhttp::verb::post, "/api/v2/groups", R"({"name":5})", 400,
       "invalid request body: name must be a string"},
      {"body that is no object", bhttp::verb::post, "/api/v2/groups", "[1]", 400,
       "invalid request body: expected a JSON object"},
      {"NUL in the name", bhttp::verb::post, "/api/v2/groups", R"({"name":"g\u0000"})", 400,
       "invalid request body: name must be a string without NUL characters"},
      {"NUL in the config", bhttp::verb::post, "/api/v2/groups", R"({"name":"g","config":{"k":"\u0000"}})",
       400, "config must not contain NUL characters"},
      {"NUL in a new description", bhttp::verb::put, "/api/v2/groups/" + mine,
       R"({"description":"d\u0000"})", 400,
       "invalid request body: description must be a string without NUL characters"},
      {"another tenant's group", bhttp::verb::get, "/api/v2/groups/" + theirs, "", 403,
       "not authorized"},
      {"missing group", bhttp::verb::get, "/api/v2/groups/" + NewUUID(), "", 404, "not found"},
      {"id that is no UUID", bhttp::verb::get, "/api/v2/groups/nonsense", "", 404, "not found"},
      {"update of another tenant's group", bhttp::verb::put, "/api/v2/groups/" + theirs,
       R"({"name":"x"})", 403, "not authorized"},
      {"update with a bad flag", bhttp::verb::put, "/api/v2/groups/" + mine,
       R"({"clear_location":"yes"})", 400,
       "invalid request body: clear_location must be true or false"},
      {"delete of a missing group", bhttp::verb::delete_, "/api/v2/groups/" + NewUUID(), "", 404,
       "not found"},
  };
  for (const auto& c : cases) {
    Answer a = Do(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    EXPECT_EQ(a.Json(), json({{"error", c.error}})) << c.what;
  }
}

TEST_F(GroupsAPITest, Move) {
  const std::string a = NewGroup(R"({"name":"a"})");
  const std::string b = NewGroup(R"({"name":"b","parent_id":")" + a + R"("})");
  const std::string theirs = NewGroup(R"({"name":"theirs"})", token_b_);
  const std::string move_a = "/api/v2/groups/" + a + "/move";
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"no parent_id", "{}", 400, "parent_id is required (send null to move to root)"},
      {"a number", R"({"parent_id":7})", 400, "parent_id must be a string or null"},
      {"under its own child", R"({"parent_id":")" + b + R"("})", 409,
       "operation would create a cycle"},
      {"under itself", R"({"parent_id":")" + a + R"("})", 409, "operation would create a cycle"},
      {"under another tenant's group", R"({"parent_id":")" + theirs + R"("})", 400,
       "GroupMove: db: invalid input"},
  };
  for (const auto& c : cases) {
    Answer r = Do(bhttp::verb::post, move_a, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(r.Json(), json({{"error", c.error}})) << c.what;
  }
  EXPECT_FALSE(Get("/api/v2/groups/" + a).Json().contains("parent_id"));

  EXPECT_EQ(Do(bhttp::verb::post, "/api/v2/groups/" + b + "/move", R"({"parent_id":null})").status,
            204);
  EXPECT_FALSE(Get("/api/v2/groups/" + b).Json().contains("parent_id"));
  EXPECT_EQ(Do(bhttp::verb::post, move_a, R"({"parent_id":")" + b + R"("})").status, 204);
  EXPECT_EQ(Get("/api/v2/groups/" + a).Json()["parent_id"], b);
}

TEST_F(GroupsAPITest, AssignDevices) {
  const std::string g = NewGroup(R"({"name":"g"})");
  const std::string theirs_group = NewGroup(R"({"name":"theirs"})", token_b_);
  const std::string d1 = NewDevice(tenant_a_, "10.0.0.1");
  const std::string d2 = NewDevice(tenant_a_, "10.0.0.2");
  const std::string foreign = NewDevice(tenant_b_, "10.0.0.3");
  auto assign = [&](const std::string& body) {
    return Do(bhttp::verb::post, "/api/v2/groups/assign", body);
  };

  Answer bad = assign(R"({"group_id":")" + g + R"(","device_ids":[")" + d1 + R"(","x-1"]})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Json(), json({{"error", "invalid device id"}, {"value", "x-1"}}));
  EXPECT_EQ(GroupOf(d1), "") << "nothing changes";

  // Another tenant's device is passed over; an upper-case id is the same id.
  std::string upper = d2;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Answer ok = assign(R"({"group_id":")" + g + R"(","device_ids":[")" + d1 + R"(",")" + upper +
                     R"(",")" + foreign + R"("]})");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.Json(), json({{"affected", 2}}));
  EXPECT_EQ(GroupOf(d2), g);
  EXPECT_EQ(GroupOf(foreign), "");

  Answer cross = assign(R"({"group_id":")" + theirs_group + R"(","device_ids":[")" + d1 + R"("]})");
  EXPECT_EQ(cross.status, 400);
  EXPECT_EQ(cross.Json(), json({{"error", "GroupAssignDevices: db: invalid input"}}));

  EXPECT_EQ(assign(R"({"group_id":null})").status, 400) << "device_ids is required";
  EXPECT_EQ(assign(R"({"device_ids":[]})").Json(), json({{"affected", 0}}));
  Answer out = assign(R"({"group_id":null,"device_ids":[")" + d1 + R"("]})");
  EXPECT_EQ(out.Json(), json({{"affected", 1}}));
  EXPECT_EQ(GroupOf(d1), "");
}

TEST_F(GroupsAPITest, Tree) {
  EXPECT_EQ(Get("/api/v2/tree").body, "[]");
  NewDevice(tenant_a_, "10.1.0.1", "down");
  EXPECT_EQ(Get("/api/v2/tree").body, "[]") << "devices without groups make no tree";

  const std::string site = NewGroup(R"({"name":"site","location":"Berlin"})");
  const std::string rack = NewGroup(R"({"name":"rack","parent_id":")" + site + R"("})");
  const std::string empty = NewGroup(R"({"name":"aisle","parent_id":")" + site + R"("})");
  const std::string up = NewDevice(tenant_a_, "10.1.0.2", "up");
  const std::string down = NewDevice(tenant_a_, "10.1.0.3", "down");
  ASSERT_TRUE(db::GroupAssignDevices(*db_, ctx_, tenant_a_, site, {up}));
  ASSERT_TRUE(db::GroupAssignDevices(*db_, ctx_, tenant_a_, rack, {down}));
  NewGroup(R"({"name":"elsewhere"})", token_b_);

  Answer tree = Get("/api/v2/tree");
  ASSERT_EQ(tree.status, 200);
  EXPECT_EQ(tree.body,
            R"([{"id":")" + site + R"(","name":"site","location":"Berlin","status":"down",)"
            R"("device_count":2,"children":[{"id":")" + empty + R"(","parent_id":")" + site +
            R"(","name":"aisle","status":"unknown","device_count":0,"children":[]},)"
            R"({"id":")" + rack + R"(","parent_id":")" + site +
            R"(","name":"rack","status":"down","device_count":1,"children":[]}]}])");
}

// The route counts devices in the store; its answer must be the tree built
// from the whole group and device lists, and a device the list cannot read
// must fail the tree as it fails the list.
TEST_F(GroupsAPITest, TreeIsTheTreeOfTheListedDevices) {
  const std::string site = NewGroup(R"({"name":"site"})");
  const std::string rack = NewGroup(R"({"name":"rack","parent_id":")" + site + R"("})");
  const std::string lab = NewGroup(R"({"name":"lab"})");
  const std::string theirs = NewGroup(R"({"name":"theirs"})", token_b_);
  const struct {
    const char* status;
    const std::string* group;
  } devices[] = {
      {"up", &rack},     {"up", &rack},    {"paused", &rack}, {"warning", &site},
      {"unknown", &lab}, {"paused", &lab}, {"Down", &lab},    {"down", nullptr},
      {"down", &theirs},  // filed in another tenant's group: counts nowhere
  };
  int n = 0;
  std::string last;
  for (const auto& d : devices) {
    last = NewDevice(tenant_a_, "10.2.0." + std::to_string(n++), d.status);
    if (d.group) Sql("UPDATE devices SET group_id = $2 WHERE id = $1", last, *d.group);
  }

  auto expected = [&] {
    auto groups = db::GroupList(*db_, ctx_, tenant_a_);
    auto list = db::DeviceList(*db_, ctx_, tenant_a_);
    EXPECT_TRUE(groups && list);
    return JsonArray(BuildTree(*groups, *list),
                     [](JsonWriter& w, const TreeNode& n) { WriteJson(w, n); });
  };
  Answer tree = Get("/api/v2/tree");
  ASSERT_EQ(tree.status, 200);
  EXPECT_EQ(tree.body, expected());
  EXPECT_NE(tree.body.find(R"("name":"lab","status":"paused","device_count":3)"),
            std::string::npos)
      << tree.body;

  Sql("UPDATE devices SET last_seen = 'infinity' WHERE id = $1", last);
  ASSERT_FALSE(db::DeviceList(*db_, ctx_, tenant_a_));
  tree = Get("/api/v2/tree");
  EXPECT_EQ(tree.status, 500) << tree.body;
  EXPECT_EQ(tree.Json(), json({{"error", "internal server error"}}));
}

TEST_F(GroupsAPITest, SensorLinks) {
  const std::string dev = NewDevice(tenant_a_, "10.2.0.1");
  const std::string a = NewSensor(tenant_a_, dev);
  const std::string b = NewSensor(tenant_a_, dev);
  const std::string theirs = NewSensor(tenant_b_, NewDevice(tenant_b_, "10.2.0.2"));
  auto depend = [&](const std::string& sensor, const std::string& body) {
    return Do(bhttp::verb::put, "/api/v2/sensors/" + sensor + "/dependency", body);
  };
  auto bind = [&](const std::string& sensor, const std::string& body) {
    return Do(bhttp::verb::put, "/api/v2/sensors/" + sensor + "/node", body);
  };

  EXPECT_EQ(depend(a, R"({"depends_on":")" + b + R"("})").status, 204);
  struct Case {
    const char* what;
    Answer got;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"itself", depend(a, R"({"depends_on":")" + a + R"("})"), 409,
       "operation would create a cycle"},
      {"a loop through another sensor", depend(b, R"({"depends_on":")" + a + R"("})"), 409,
       "operation would create a cycle"},
      {"a sensor of another tenant", depend(a, R"({"depends_on":")" + theirs + R"("})"), 400,
       "SensorSetDependency: db: invalid input"},
      {"the empty text", depend(a, R"({"depends_on":""})"), 400,
       "SensorSetDependency: db: invalid input"},
      {"binding another tenant's sensor", bind(theirs, R"({"node_id":null})"), 404, "not found"},
      {"binding a missing sensor", bind(NewUUID(), R"({"node_id":null})"), 404, "not found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.status, c.status) << c.what << ": " << c.got.body;
    EXPECT_EQ(c.got.Json(), json({{"error", c.error}})) << c.what;
  }

  const std::string node = NewUUID();
  EXPECT_EQ(bind(a, R"({"node_id":")" + node + R"("})").status, 204);
  Answer list = Get("/api/v2/sensors");
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.Json().size(), 2u);
  json first = list.Json()[0]["id"] == a ? list.Json()[0] : list.Json()[1];
  EXPECT_EQ(first["dependency_sensor_id"], b);
  EXPECT_EQ(first["sensor_node_id"], node);
  EXPECT_EQ(first["device_name"], "dev 10.2.0.1");

  EXPECT_EQ(bind(a, R"({"node_id":""})").status, 204);
  EXPECT_EQ(depend(a, R"({"depends_on":null})").status, 204);
  first = Get("/api/v2/sensors").Json()[0];
  EXPECT_FALSE(first.contains("sensor_node_id"));
  EXPECT_FALSE(first.contains("dependency_sensor_id"));
}

std::mutex log_mu;
std::vector<std::string>* log_lines = nullptr;

TEST_F(GroupsAPITest, DatabaseFailureIsGenericForTheClientAndLogged) {
  // A token whose tenant is no UUID gets past the guard but fails in the
  // database.
  std::vector<std::string> lines;
  log_lines = &lines;
  SetLogSink([](std::string_view line) {
    std::lock_guard<std::mutex> lock(log_mu);
    log_lines->emplace_back(line);
  });
  Answer a = Get("/api/v2/tree", Token("not-a-tenant"));
  SetLogSink(nullptr);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.Json(), json({{"error", "internal server error"}}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[api] GET /api/v2/tree: GroupList: "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("uuid"), std::string::npos) << "the detail is in the log";
}

}  // namespace
}  // namespace bc::control
