// End to end in single-box mode: the control server prepares the database
// and takes a device with a ping sensor through its API; the sensor agent,
// reading its checks from the database and writing its results there, makes
// a sample and a status appear. The agent's database source and the control
// server's check list for sensor nodes give the check alike. Both programs
// then stop on SIGTERM with status 0.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/testing/peer.h"
#include "base/uuid.h"
#include "db/testing/testdb.h"
#include "sensor/configsync/http_source.h"
#include "sensor/db_source.h"
#include "testing_e2e.h"

namespace bc {
namespace {

namespace bhttp = boost::beast::http;

TEST(EndToEnd, ControlAndAgentInSingleBoxMode) {
  db::testing::TestDatabase tdb;
  BC_REQUIRE_DB(tdb);
  const std::string ping_mode = TestPingMode();
  if (ping_mode.empty()) BC_ROOT_PEER_MISSING() << "no ping mode enabled for tests";

  const std::string key = "e2e-field-key-0123456789abcdefgh";  // 32 bytes
  ASSERT_EQ(key.size(), 32u);
  ControlProgram program(tdb.url(), key);
  Child& control = program.child();
  ASSERT_TRUE(control.started());
  ASSERT_TRUE(program.WaitHealthy(60s)) << control.Log();
  const unsigned short http_port = program.http_port();

  // The control server has applied the schema, with its default tenant.
  auto store = tdb.Open();
  ASSERT_TRUE(store);
  Context ctx = Context::Background();
  auto tenant = store->pool().Query(ctx, "SELECT id::text FROM tenants WHERE slug = 'default'");
  ASSERT_TRUE(tenant) << tenant.error().Message();
  ASSERT_EQ(tenant->size(), 1) << control.Log();
  const std::string tenant_id(tenant->Value(0, 0));

  // A device with a ping sensor, through the inventory API.
  const Headers auth = {{"X-Control-Secret", program.secret()}, {"X-Tenant-ID", tenant_id}};
  const PingSensor made = MakeLoopbackPingSensor(http_port, auth);
  ASSERT_TRUE(made.error.empty()) << made.error;
  const std::string& device_id = made.device_id;
  const std::string& sensor_id = made.sensor_id;

  // What a sensor node reading over HTTP would run, and what this agent
  // reads from the database: the same check.
  auto listed = Call(http_port, bhttp::verb::get, "/api/sensors?sensor_node_id=" + NewUUID(), auth);
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto over_http = configsync::DecodeCheckList(listed.body);
  ASSERT_TRUE(over_http) << over_http.error().Message();
  setenv("BRINDLECOT_ENCRYPTION_KEY", key.c_str(), 1);
  sensorapp::DBConfigSource db_source(*store, "");
  auto from_db = db_source.Fetch(ctx);
  ASSERT_TRUE(from_db) << from_db.error().Message();
  ASSERT_EQ(over_http->size(), 1u);
  ASSERT_EQ(from_db->size(), 1u);
  for (const auto* c : {&over_http->front(), &from_db->front()}) {
    EXPECT_EQ(c->sensor_id, sensor_id);
    EXPECT_EQ(c->plugin, "ping");
    EXPECT_EQ(c->target, "127.0.0.1");
    EXPECT_EQ(c->params, (sensor::Params{{"count", "1"}, {"timeout_ms", "2000"}}));
    EXPECT_EQ(c->interval, 2s);
  }

  auto agent_env = BaseEnv();
  agent_env.push_back("DATABASE_URL=" + tdb.url());
  agent_env.push_back("SENSOR_ID=e2e-agent");
  agent_env.push_back("BRINDLECOT_ENCRYPTION_KEY=" + key);
  agent_env.push_back("BRINDLECOT_PING_MODE=" + ping_mode);
  Child agent(BC_SENSOR_BINARY, agent_env, "sensor");
  ASSERT_TRUE(agent.started());

  auto count = [&](const std::string& sql) -> long {
    auto r = store->pool().Query(ctx, sql, db::Params(sensor_id));
    return r && r->size() == 1 ? std::stol(std::string(r->Value(0, 0))) : -1;
  };
  EXPECT_TRUE(WaitFor(
      [&] {
        return count("SELECT count(*) FROM metrics WHERE sensor_id = $1 AND channel = 'value' "
                     "AND unit = 'ms'") >= 1 &&
               count("SELECT count(*) FROM sensors WHERE id = $1 AND status = 'ok' "
                     "AND message LIKE 'avg=%ms loss=0% jitter=%ms'") == 1;
      },
      30s))
      << agent.Log();
  EXPECT_GE(count("SELECT count(*) FROM metrics WHERE sensor_id = $1 AND channel IN "
                  "('avg_ms', 'loss_percent', 'jitter_ms')"),
            3);
  auto up = store->pool().Query(ctx, "SELECT status FROM devices WHERE id = $1",
                                db::Params(device_id));
  ASSERT_TRUE(up && up->size() == 1);
  EXPECT_EQ(up->Value(0, 0), "up");

  EXPECT_EQ(agent.Terminate(20s), 0) << agent.Log();
  const std::string log = agent.Log();
  for (const char* line :
       {"sensor: database connection established", "sensor: single-box direct-DB metric delivery",
        "sensor: config sync started (single-box: direct DB, node=\"\")",
        "[configsync] synced: +1 added, 0 updated, 0 removed, 1 total",
        "sensor: received signal terminated, shutting down gracefully",
        "sensor: shutdown complete"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_NE(log.find("[scheduler] sensor=" + sensor_id + " plugin=ping target=127.0.0.1 status=ok"),
            std::string::npos)
      << log;
  EXPECT_EQ(control.Terminate(20s), 0) << control.Log();
  store->Close();
}

}  // namespace
}  // namespace bc
