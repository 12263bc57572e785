// The farm in front of two real control servers, each on a database of its
// own: a write proxied to one of them, then one read merged from both.
#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control/testing/serve.h"
#include "crypto/fieldcrypt.h"
#include "db/filetree.h"
#include "db/migrate.h"
#include "db/store_fixture.h"
#include "db/testing/testdb.h"
#include "farm/testing/fake_control.h"
#include "http/testing/http_client.h"

namespace bc::farm {
namespace {

using http::testing::Fetch;
using nlohmann::json;

constexpr char kSecret[] = "control-secret-of-at-least-32-bytes!!";
constexpr char kJWTSecret[] = "jwt-secret-of-at-least-32-bytes-long!!";
// The tenant exists with the same id on both control servers.
constexpr char kTenant[] = "5b7e1c1e-9f0a-4c55-8d2b-0000000000f1";

// One control server on a fresh database.
struct Control {
  db::testing::TestDatabase tdb;
  std::unique_ptr<db::DB> db;
  std::unique_ptr<control::Server> server;
  std::unique_ptr<control::testing::RunServer> run;

  void Start() {
    db = tdb.Open();
    ASSERT_TRUE(db);
    Context ctx = Context::Background();
    auto st = db::RunMigrations(ctx, db->pool(), db::EmbeddedMigrations());
    ASSERT_TRUE(st) << st.error().Message();
    auto r = db->pool().Query(ctx, "INSERT INTO tenants (id, name, slug) VALUES ($1::uuid, 'Farm', 'farm')",
                              db::Params(std::string(kTenant)));
    ASSERT_TRUE(r) << r.error().Message();
    control::ServerOptions opts;
    opts.http.workers = 4;
    auto s = control::Server::New(db.get(), kSecret, kJWTSecret, opts);
    ASSERT_TRUE(s) << s.error().Message();
    server = std::move(*s);
    run = std::make_unique<control::testing::RunServer>(*server);
    ASSERT_NE(run->port(), 0);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(run->port()); }
};

class FarmEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    BC_REQUIRE_DB(a_.tdb);
    setenv(crypto::kKeyEnv, db::kTestKey, 1);
    ASSERT_NO_FATAL_FAILURE(a_.Start());
    ASSERT_NO_FATAL_FAILURE(b_.Start());
  }
  void TearDown() override { unsetenv(crypto::kKeyEnv); }

  Control a_, b_;
};

TEST_F(FarmEndToEnd, ProxiedWriteThenMergedRead) {
  // A device made on A directly, one made on B through the farm.
  auto made = Fetch(a_.run->port(), "POST", "/api/devices",
                    {{"X-Control-Secret", kSecret}, {"X-Tenant-ID", kTenant}, {"Content-Type", "application/json"}},
                    R"({"name":"router-a","address":"10.1.0.1"})");
  ASSERT_EQ(made.status, 201) << made.body;

  FarmConfig cfg = DefaultConfig();
  cfg.secret = kSecret;
  cfg.nodes = {{"ctl-a", "Control A", a_.URL(), ""}, {"ctl-b", "Control B", b_.URL(), ""}};
  cfg.ApplyDefaultKey();
  cfg.farm_secret = "farm-secret";
  testing::RunFarm farm(cfg);
  ASSERT_NE(farm.Port(), 0) << farm.error();
  const http::testing::Headers as_farm = {{"X-Farm-Secret", "farm-secret"}, {"X-Tenant-ID", kTenant}};

  auto proxied = Fetch(farm.Port(), "POST", "/api/farm/proxy?instance=ctl-b&path=/api/devices",
                       {{"X-Farm-Secret", "farm-secret"},
                        {"X-Tenant-ID", kTenant},
                        {"Content-Type", "application/json"}},
                       R"({"name":"switch-b","address":"10.2.0.1","device_type":"switch"})");
  ASSERT_EQ(proxied.status, 201) << proxied.body;
  std::string id_b = json::parse(proxied.body)["id"];

  auto devices = Fetch(farm.Port(), "GET", "/api/farm/devices", as_farm);
  ASSERT_EQ(devices.status, 200) << devices.body;
  EXPECT_EQ(devices.Header("x-partial-results"), "");
  json j = json::parse(devices.body);
  EXPECT_FALSE(j.contains("errors")) << devices.body;
  std::map<std::string, std::string> where;  // device name -> node id
  for (const auto& d : j["devices"]) where[d["name"]] = d["node_id"];
  EXPECT_EQ(where, (std::map<std::string, std::string>{{"router-a", "ctl-a"}, {"switch-b", "ctl-b"}}));

  // The other reads reach their control routes with the same credentials.
  auto sensors = Fetch(farm.Port(), "GET", "/api/farm/sensors", as_farm);
  EXPECT_EQ(sensors.status, 200);
  EXPECT_EQ(json::parse(sensors.body), json({{"sensors", json::array()}})) << sensors.body;
  auto stats = json::parse(Fetch(farm.Port(), "GET", "/api/farm/stats", as_farm).body);
  EXPECT_FALSE(stats.contains("errors")) << stats;
  EXPECT_EQ(stats["stats"]["ctl-a"]["tenant_id"], kTenant);
  EXPECT_EQ(stats["stats"]["ctl-b"]["node_id"], "ctl-b");

  // A DELETE through the farm, answered 204 by B.
  auto removed = Fetch(farm.Port(), "DELETE", "/api/farm/proxy?instance=ctl-b&path=/api/devices/" + id_b,
                       {{"X-Farm-Secret", "farm-secret"}, {"X-Tenant-ID", kTenant}});
  EXPECT_EQ(removed.status, 204) << removed.body;
  auto after = json::parse(Fetch(farm.Port(), "GET", "/api/farm/devices", as_farm).body);
  ASSERT_EQ(after["devices"].size(), 1u);
  EXPECT_EQ(after["devices"][0]["node_id"], "ctl-a");
}

}  // namespace
}  // namespace bc::farm
