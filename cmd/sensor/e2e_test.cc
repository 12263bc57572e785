// End to end in single-box mode: the control server prepares the database
// and takes a device with a ping sensor through its API; the sensor agent,
// reading its checks from the database and writing its results there, makes
// a sample and a status appear. The agent's database source and the control
// server's check list for sensor nodes give the check alike. Both programs
// then stop on SIGTERM with status 0.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/uuid.h"
#include "db/testing/testdb.h"
#include "db_source.h"
#include "sensor/configsync/http_source.h"
#include "testing_child.h"

namespace bc {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace http = boost::beast::http;

unsigned short FreePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

struct Answer {
  int status = 0;  // 0: no answer
  std::string body;
};

Answer Call(unsigned short port, http::verb method, const std::string& target,
            const std::vector<std::pair<std::string, std::string>>& headers = {},
            const std::string& body = "") {
  try {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    for (const auto& [k, v] : headers) req.set(k, v);
    if (!body.empty()) {
      req.set(http::field::content_type, "application/json");
      req.body() = body;
    }
    req.prepare_payload();
    http::write(s, req);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    return {static_cast<int>(res.result_int()), res.body()};
  } catch (...) {
    return {};
  }
}

template <typename F>
bool WaitFor(F pred, std::chrono::seconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

TEST(EndToEnd, ControlAndAgentInSingleBoxMode) {
  db::testing::TestDatabase tdb;
  BC_REQUIRE_DB(tdb);
  std::string ping_mode;
  if (!Getenv("BRINDLECOT_TEST_PING_UNPRIVILEGED").empty()) {
    ping_mode = "udp";
  } else if (!Getenv("BRINDLECOT_TEST_PING_RAW").empty()) {
    ping_mode = "raw";
  } else {
    GTEST_SKIP() << "no ping mode enabled for tests";
  }

  const std::string key = "e2e-field-key-0123456789abcdefgh";  // 32 bytes
  ASSERT_EQ(key.size(), 32u);
  const unsigned short http_port = FreePort();
  auto control_env = BaseEnv();
  control_env.push_back("DATABASE_URL=" + tdb.url());
  const std::string secret = NewUUID() + NewUUID();
  control_env.push_back("CONTROL_SECRET=" + secret);
  control_env.push_back("JWT_SECRET=" + NewUUID() + NewUUID());
  control_env.push_back("BRINDLECOT_ENCRYPTION_KEY=" + key);
  control_env.push_back("HTTP_LISTEN=127.0.0.1:" + std::to_string(http_port));
  control_env.push_back("BRINDLECOT_RPC_PORT=127.0.0.1:" + std::to_string(FreePort()));
  Child control(BC_CONTROL_BINARY, control_env, "control");
  ASSERT_TRUE(control.started());
  ASSERT_TRUE(WaitFor(
      [&] { return Call(http_port, http::verb::get, "/health").status == 200 || !control.running(); },
      60s))
      << control.Log();
  ASSERT_TRUE(control.running()) << control.Log();

  // The control server has applied the schema, with its default tenant.
  auto store = tdb.Open();
  ASSERT_TRUE(store);
  Context ctx = Context::Background();
  auto tenant = store->pool().Query(ctx, "SELECT id::text FROM tenants WHERE slug = 'default'");
  ASSERT_TRUE(tenant) << tenant.error().Message();
  ASSERT_EQ(tenant->size(), 1) << control.Log();
  const std::string tenant_id(tenant->Value(0, 0));

  // A device with a ping sensor, through the inventory API.
  const std::vector<std::pair<std::string, std::string>> auth = {{"X-Control-Secret", secret},
                                                                 {"X-Tenant-ID", tenant_id}};
  auto made = Call(http_port, http::verb::post, "/api/devices", auth,
                   R"({"name":"loopback","address":"127.0.0.1"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string device_id = nlohmann::json::parse(made.body).at("id");
  made = Call(http_port, http::verb::post, "/api/devices/" + device_id + "/sensors", auth,
              R"({"name":"lo ping","sensor_type":"ping","interval":"2 seconds",
                  "config":{"params":{"count":"1","timeout_ms":"2000"}}})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string sensor_id = nlohmann::json::parse(made.body).at("id");

  // What a sensor node reading over HTTP would run, and what this agent
  // reads from the database: the same check.
  auto listed = Call(http_port, http::verb::get, "/api/sensors?sensor_node_id=" + NewUUID(), auth);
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
