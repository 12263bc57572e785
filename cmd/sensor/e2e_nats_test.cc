// End to end over NATS, as a remote probe runs: the control server consumes
// the metric stream of a nats-server of the test's own; the sensor agent
// takes its checks from the control server's API with a probe key and
// publishes every result on that stream. A ping result of the default
// tenant's sensor is stored and reaches that tenant's browser on the
// websocket, and no other tenant's; every result the agent made arrives;
// both programs stop on SIGTERM with status 0. A control server killed
// while its stores wait for a lock stores no point twice.
#include <nats/nats.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "base/strings.h"
#include "base/testing/peer.h"
#include "base/uuid.h"
#include "control/auth/tokens.h"
#include "control/ingest/test_ws.h"
#include "db/testing/testdb.h"
#include "testing/nats_server.h"
#include "testing_e2e.h"

namespace bc {
namespace {

namespace bhttp = boost::beast::http;

using control::testing::WSBrowser;

// A directory of the test's own, removed at the end.
struct TempDir {
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bc-e2e-nats-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

// The websocket messages of `browser` that are metric updates of `sensor_id`
// with status "ok".
size_t OkMetricsOf(WSBrowser& browser, const std::string& sensor_id) {
  size_t n = 0;
  for (const std::string& text : browser.Got()) {
    auto msg = nlohmann::json::parse(text, nullptr, false);
    if (msg.is_object() && msg.value("type", "") == "metric" &&
        msg.value("sensorID", "") == sensor_id && msg.value("status", "") == "ok") {
      ++n;
    }
  }
  return n;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(EndToEnd, RemoteProbeDeliversOverNATS) {
  db::testing::TestDatabase tdb;
  BC_REQUIRE_DB(tdb);
  const std::string ping_mode = TestPingMode();
  if (ping_mode.empty()) BC_ROOT_PEER_MISSING() << "no ping mode enabled for tests";
  if (!bc::testing::nats::Enabled()) BC_PEER_MISSING() << "BRINDLECOT_TEST_NATS_URL not set";

  auto made_nats = bc::testing::nats::NatsServer::Create();
  ASSERT_TRUE(made_nats) << made_nats.error().Message();
  std::unique_ptr<bc::testing::nats::NatsServer> nats = std::move(*made_nats);
  ASSERT_TRUE(nats->Start());
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());

  const std::string key = "e2e-field-key-0123456789abcdefgh";  // 32 bytes
  ControlProgram program(tdb.url(), key, {"BRINDLECOT_NATS_URL=" + nats->url()});
  Child& control = program.child();
  ASSERT_TRUE(control.started());
  ASSERT_TRUE(program.WaitHealthy(60s)) << control.Log();
  ASSERT_TRUE(WaitFor(
      [&] {
        return Count(control.Log(), "[nats-consumer] subscribed to brindlecot.metrics.>") == 1;
      },
      30s))
      << control.Log();
  const unsigned short http_port = program.http_port();

  // The default tenant with an admin, and a second tenant.
  auto store = tdb.Open();
  ASSERT_TRUE(store);
  Context ctx = Context::Background();
  auto rows = store->pool().Query(ctx, "SELECT id::text FROM tenants WHERE slug = 'default'");
  ASSERT_TRUE(rows && rows->size() == 1) << control.Log();
  const std::string tenant_id(rows->Value(0, 0));
  rows = store->pool().Query(
      ctx, "INSERT INTO tenants (name, slug) VALUES ('Other', 'other') RETURNING id::text");
  ASSERT_TRUE(rows && rows->size() == 1);
  const std::string other_tenant_id(rows->Value(0, 0));
  rows = store->pool().Query(ctx,
                             "INSERT INTO users (tenant_id, username, role) "
                             "VALUES ($1, 'e2e-admin', 'admin') RETURNING id::text",
                             db::Params(tenant_id));
  ASSERT_TRUE(rows && rows->size() == 1) << (rows ? "" : rows.error().Message());
  const std::string admin_id(rows->Value(0, 0));
  auto admin_token =
      control::GenerateToken(admin_id, tenant_id, "admin", 10min, program.jwt_secret());
  ASSERT_TRUE(admin_token);

  // The monitored device, and a probe key for the remote agent.
  const PingSensor made = MakeLoopbackPingSensor(
      http_port, {{"X-Control-Secret", program.secret()}, {"X-Tenant-ID", tenant_id}});
  ASSERT_TRUE(made.error.empty()) << made.error;
  const std::string& sensor_id = made.sensor_id;
  auto probe = Call(http_port, bhttp::verb::post, "/api/v2/sensor-keys",
                    {{"Authorization", "Bearer " + *admin_token}}, R"({"name":"e2e-probe"})");
  ASSERT_EQ(probe.status, 201) << probe.body;
  const std::string probe_key = nlohmann::json::parse(probe.body).at("key");

  // A browser of each tenant on the live-update websocket.
  auto token_a =
      control::GenerateToken(NewUUID(), tenant_id, "viewer", 10min, program.jwt_secret());
  auto token_b =
      control::GenerateToken(NewUUID(), other_tenant_id, "viewer", 10min, program.jwt_secret());
  ASSERT_TRUE(token_a && token_b);
  const std::string origin = "http://127.0.0.1:" + std::to_string(http_port);
  boost::beast::error_code ws_error;
  WSBrowser browser(http_port, *token_a, origin, &ws_error);
  ASSERT_FALSE(ws_error) << ws_error.message();
  WSBrowser stranger(http_port, *token_b, origin, &ws_error);
  ASSERT_FALSE(ws_error) << ws_error.message();
  EXPECT_EQ(browser.handshake_status(), 101);

  const std::string node_id = NewUUID();
  const std::string buffer = dir.path + "/sensor-buffer.db";
  auto agent_env = BaseEnv();
  agent_env.push_back("SENSOR_ID=e2e-nats-agent");
  agent_env.push_back("NATS_URLS=" + nats->url());
  agent_env.push_back("CONTROL_URL=" + program.url() + "/");
  agent_env.push_back("CONTROL_API_KEY=" + probe_key);
  agent_env.push_back("SENSOR_NODE_ID=" + node_id);
  agent_env.push_back("BUFFER_PATH=" + buffer);
  agent_env.push_back("BRINDLECOT_PING_MODE=" + ping_mode);
  Child agent(BC_SENSOR_BINARY, agent_env, "sensor");
  ASSERT_TRUE(agent.started());

  // The first ok result reaches the tenant's browser, stored before.
  ASSERT_TRUE(WaitFor([&] { return OkMetricsOf(browser, sensor_id) >= 1; }, 30s))
      << "agent:\n" << agent.Log() << "\ncontrol:\n" << control.Log();
  auto count = [&](const std::string& sql) -> long {
    auto r = store->pool().Query(ctx, sql, db::Params(sensor_id));
    return r && r->size() == 1 ? std::stol(std::string(r->Value(0, 0))) : -1;
  };
  EXPECT_GE(count("SELECT count(*) FROM metrics WHERE sensor_id = $1 AND channel = 'value' "
                  "AND unit = 'ms'"),
            1);
  EXPECT_GE(count("SELECT count(*) FROM metrics WHERE sensor_id = $1 AND channel IN "
                  "('avg_ms', 'loss_percent', 'jitter_ms')"),
            3);
  EXPECT_TRUE(WaitFor(
      [&] { return count("SELECT count(*) FROM sensors WHERE id = $1 AND status = 'ok'") == 1; },
      10s));

  // A second result, with time for anything misrouted to show up.
  EXPECT_TRUE(WaitFor([&] { return OkMetricsOf(browser, sensor_id) >= 2; }, 30s))
      << agent.Log();
  EXPECT_EQ(stranger.Got().size(), 0u) << FormatList(stranger.Got());

  EXPECT_EQ(agent.Terminate(20s), 0) << agent.Log();
  const std::string log = agent.Log();
  for (const std::string& line :
       {"sensor: NATS publisher configured (urls=" + nats->url() + " buffer=" + buffer + ")",
        std::string("[publisher] NATS connected"),
        "sensor: config sync started (distributed: control=" + program.url() +
            "/ SENSOR_NODE_ID=" + node_id + " SENSOR_ID=e2e-nats-agent)",
        std::string("[configsync] synced: +1 added, 0 updated, 0 removed, 1 total"),
        std::string("sensor: received signal terminated, shutting down gracefully"),
        std::string("sensor: shutdown complete")}) {
    EXPECT_EQ(Count(log, line), 1u) << line << "\n" << log;
  }
  for (const char* line :
       {"[publisher] NATS connect failed", "[publisher] NATS batch publish failed",
        "sensor: database connection established"}) {
    EXPECT_EQ(Count(log, line), 0u) << line << "\n" << log;
  }

  // Every result the agent made is in the store: none stayed behind in
  // its buffer.
  const size_t results =
      Count(log, "[scheduler] sensor=" + sensor_id + " plugin=ping target=127.0.0.1 status=");
  EXPECT_GE(results, 2u);
  EXPECT_TRUE(WaitFor(
      [&] {
        return count("SELECT count(*) FROM metrics WHERE sensor_id = $1 AND channel = 'value'") ==
               static_cast<long>(results);
      },
      10s))
      << results << " results\n" << log;
  EXPECT_EQ(stranger.Got().size(), 0u) << FormatList(stranger.Got());

  EXPECT_EQ(control.Terminate(20s), 0) << control.Log();
  const std::string control_log = control.Log();
  for (const std::string& line :
       {"control: NATS consumer configured for " + nats->url(),
        std::string("[nats-consumer] subscribed to brindlecot.metrics.>"),
        std::string("control: shutdown complete")}) {
    EXPECT_EQ(Count(control_log, line), 1u) << line << "\n" << control_log;
  }
  EXPECT_EQ(Count(control_log, "[nats-consumer] persist"), 0u) << control_log;
  store->Close();
}

// The metric stream with the control server's durable consumer, made as a
// first control server would make them but with a short acknowledgement
// wait (a control server keeps the consumer it finds), and an agent's
// publishing of points on it.
class MetricStream {
 public:
  MetricStream(const std::string& url, std::chrono::seconds ack_wait) {
    ok_ = natsConnection_ConnectTo(&nc_, url.c_str()) == NATS_OK &&
          natsConnection_JetStream(&js_, nc_, nullptr) == NATS_OK;
    if (!ok_) return;
    jsStreamConfig sc;
    jsStreamConfig_Init(&sc);
    const char* subjects[] = {"brindlecot.metrics.>"};
    sc.Name = "BRINDLECOT_METRICS";
    sc.Subjects = subjects;
    sc.SubjectsLen = 1;
    jsStreamInfo* si = nullptr;
    ok_ = js_AddStream(&si, js_, &sc, nullptr, nullptr) == NATS_OK;
    if (si != nullptr) jsStreamInfo_Destroy(si);
    natsInbox* inbox = nullptr;
    ok_ = ok_ && natsInbox_Create(&inbox) == NATS_OK;
    if (!ok_) return;
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Durable = "brindlecot-control";
    cc.AckPolicy = js_AckExplicit;
    cc.DeliverSubject = inbox;
    cc.FilterSubject = "brindlecot.metrics.>";
    cc.AckWait = std::chrono::nanoseconds(ack_wait).count();
    jsConsumerInfo* ci = nullptr;
    ok_ = js_AddConsumer(&ci, js_, "BRINDLECOT_METRICS", &cc, nullptr, nullptr) == NATS_OK;
    if (ci != nullptr) jsConsumerInfo_Destroy(ci);
    natsInbox_Destroy(inbox);
  }
  ~MetricStream() {
    if (js_ != nullptr) jsCtx_Destroy(js_);
    if (nc_ != nullptr) natsConnection_Destroy(nc_);
  }
  bool ok() const { return ok_; }
  bool Publish(const std::string& sensor_id, const std::string& payload) {
    const std::string subject = "brindlecot.metrics." + sensor_id;
    jsPubAck* ack = nullptr;
    natsStatus s = js_Publish(&ack, js_, subject.c_str(), payload.data(),
                              static_cast<int>(payload.size()), nullptr, nullptr);
    if (ack != nullptr) jsPubAck_Destroy(ack);
    return s == NATS_OK;
  }
  // Every message delivered has been acknowledged, and none waits.
  bool Settled() {
    jsConsumerInfo* ci = nullptr;
    if (js_GetConsumerInfo(&ci, js_, "BRINDLECOT_METRICS", "brindlecot-control", nullptr,
                           nullptr) != NATS_OK) {
      return false;
    }
    const bool settled = ci->NumAckPending == 0 && ci->NumPending == 0;
    jsConsumerInfo_Destroy(ci);
    return settled;
  }

 private:
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
  bool ok_ = false;
};

// A control server killed while its stores wait for a lock on `metrics` (a
// schema change, a VACUUM FULL, a long transaction) leaves no statement
// behind that commits once the lock ends: the database ends the statements
// of a client that is gone. The restarted server stores the messages that
// were never acknowledged, and every point is stored exactly once.
TEST(EndToEnd, AControlServerKilledWhileItsStoresWaitStoresEveryPointOnce) {
  db::testing::TestDatabase tdb;
  BC_REQUIRE_DB(tdb);
  if (!bc::testing::nats::Enabled()) BC_PEER_MISSING() << "BRINDLECOT_TEST_NATS_URL not set";
  auto made_nats = bc::testing::nats::NatsServer::Create();
  ASSERT_TRUE(made_nats) << made_nats.error().Message();
  std::unique_ptr<bc::testing::nats::NatsServer> nats = std::move(*made_nats);
  ASSERT_TRUE(nats->Start());
  MetricStream stream(nats->url(), 3s);
  ASSERT_TRUE(stream.ok());

  const std::string key = "e2e-field-key-0123456789abcdefgh";  // 32 bytes
  const std::vector<std::string> env = {"BRINDLECOT_NATS_URL=" + nats->url()};
  ControlProgram first(tdb.url(), key, env);
  ASSERT_TRUE(first.WaitHealthy(60s)) << first.child().Log();
  ASSERT_TRUE(WaitFor([&] { return Count(first.child().Log(), "[nats-consumer] subscribed") == 1; },
                      30s))
      << first.child().Log();
  auto store = tdb.Open();
  ASSERT_TRUE(store);
  Context ctx = Context::Background();
  auto rows = store->pool().Query(ctx, "SELECT id::text FROM tenants WHERE slug = 'default'");
  ASSERT_TRUE(rows && rows->size() == 1);
  const PingSensor made = MakeLoopbackPingSensor(
      first.http_port(),
      {{"X-Control-Secret", first.secret()}, {"X-Tenant-ID", std::string(rows->Value(0, 0))}});
  ASSERT_TRUE(made.error.empty()) << made.error;
  auto count = [&](const std::string& sql) -> long {
    auto r = store->pool().Query(ctx, sql, db::Params(made.sensor_id));
    return r && r->size() == 1 ? std::stol(std::string(r->Value(0, 0))) : -1;
  };
  // The server's stores of samples that wait for a lock.
  auto waiting_stores = [&]() -> long {
    auto r = store->pool().Query(
        ctx,
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
        "AND wait_event_type = 'Lock' AND query LIKE '%INSERT INTO metrics%'");
    return r && r->size() == 1 ? std::stol(std::string(r->Value(0, 0))) : -1;
  };

  constexpr int kWarm = 3, kPoints = 30;
  const auto start = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) -
                     std::chrono::seconds(kWarm + kPoints);
  auto publish = [&](int i) {
    nlohmann::json point = {
        {"sensor_id", made.sensor_id}, {"plugin", "ping"},   {"target", "127.0.0.1"},
        {"value", i},                  {"unit", "ms"},       {"status", "ok"},
        {"message", ""},
        {"timestamp", fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", start + std::chrono::seconds(i))}};
    return stream.Publish(made.sensor_id, point.dump());
  };
  // A server that has been storing for a while: its connections have the
  // statements of a store prepared, so a store that meets the lock waits to
  // run, not to be parsed.
  for (int i = 0; i < kWarm; ++i) {
    ASSERT_TRUE(publish(i));
    ASSERT_TRUE(WaitFor(
        [&] {
          return count("SELECT count(*) FROM metrics WHERE sensor_id = $1") == i + 1 &&
                 stream.Settled();
        },
        30s))
        << first.child().Log();
  }

  // `metrics` locked, then more points: the server's stores wait.
  auto holder = store->pool().Acquire(ctx);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->Exec(ctx, "BEGIN"));
  ASSERT_TRUE(holder->Exec(ctx, "LOCK TABLE metrics IN ACCESS EXCLUSIVE MODE"));
  for (int i = kWarm; i < kWarm + kPoints; ++i) ASSERT_TRUE(publish(i));
  ASSERT_TRUE(WaitFor([&] { return waiting_stores() > 0; }, 30s)) << first.child().Log();

  first.child().Kill();
  EXPECT_TRUE(WaitFor([&] { return waiting_stores() == 0; }, 20s))
      << "the statements of the killed server still wait for the lock";
  ASSERT_TRUE(holder->Exec(ctx, "ROLLBACK"));

  ControlProgram second(tdb.url(), key, env);
  ASSERT_TRUE(second.WaitHealthy(60s)) << second.child().Log();
  ASSERT_TRUE(WaitFor(
      [&] {
        return count("SELECT count(*) FROM metrics WHERE sensor_id = $1") >= kWarm + kPoints &&
               stream.Settled();
      },
      60s))
      << count("SELECT count(*) FROM metrics WHERE sensor_id = $1") << " stored\n"
      << second.child().Log();
  EXPECT_EQ(count("SELECT count(*) FROM metrics WHERE sensor_id = $1"), kWarm + kPoints);
  EXPECT_EQ(count("SELECT count(DISTINCT time) FROM metrics WHERE sensor_id = $1"),
            kWarm + kPoints);
  EXPECT_EQ(second.child().Terminate(20s), 0) << second.child().Log();
  store->Close();
}

}  // namespace
}  // namespace bc
