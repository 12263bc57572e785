// The HTTP ingest routes and the websocket route, through the Server's route
// table (guards included) and, for what the HTTP server itself decides
// (body caps, the upgrade), through a listening Server.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control/auth/api_guard.h"
#include "control/auth/tokens.h"
#include "control/ingest/ingest.h"
#include "control/ingest/test_ws.h"
#include "control/server.h"
#include "control/testing/serve.h"
#include "http/testing/http_client.h"
#include "ingest/test_fixture.h"
#include "ingest/ws_hub.h"

namespace bc::control {
namespace {

using ingest::testing::Eventually;
using http::testing::Fetch;
using http::testing::RawConn;
using http::testing::Headers;
using bc::testing::LogCapture;
using testing::RunServer;
using testing::WSBrowser;

// The answer of a request run through the route table.
struct Reply {
  int status = 0;
  std::string body;
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
};

constexpr char kSecret[] = "0123456789abcdef0123456789abcdef-ctl";
constexpr char kJWTSecret[] = "0123456789abcdef0123456789abcdef-jwt";

class IngestTest : public ingest::testing::IngestStoreTest {
 protected:
  void SetUp() override {
    IngestStoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto s = Server::New(db_.get(), kSecret, kJWTSecret);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
  }

  // One request through the route table.
  Reply Call(const std::string& method, const std::string& path, const Headers& headers,
             std::string body) {
    http::Request req;
    req.msg.method_string(method);
    req.msg.target(path);
    for (const auto& [k, v] : headers) req.msg.set(k, v);
    req.msg.body() = std::move(body);
    req.path = req.raw_path = path;
    http::Response res;
    server_->router().Serve(req, res);
    return {res.status == 0 ? 200 : res.status, res.body};
  }
  Reply Ingest(const Headers& creds, const std::string& body) {
    return Call("POST", "/api/metrics", creds, body);
  }
  Reply Push(const std::string& sensor, const std::string& token, const std::string& body) {
    Headers h;
    if (!token.empty()) h.push_back({"X-Brindlecot-Ingest-Token", token});
    return Call("POST", "/api/v2/sensors/" + sensor + "/push", h, body);
  }
  static Headers Secret() { return {{"X-Control-Secret", kSecret}}; }

  std::string Row(const std::string& sensor, const std::string& channel, double value,
                  const std::string& extra = R"(,"time":"2024-05-01T10:00:00Z")") {
    return R"({"sensor_id":")" + sensor + R"(","channel":")" + channel + R"(","value":)" +
           fmt::format("{}", value) + extra + "}";
  }

  std::unique_ptr<Server> server_;
};

std::vector<std::string> Drain(ingest::WSClient& c) {
  std::vector<std::string> out;
  bool closed = false;
  while (auto m = c.Next(&closed)) out.push_back(*m);
  return out;
}

// ---------------------------------------------------------------- batch

TEST_F(IngestTest, BatchStoresRowsUpdatesStatusesAndAnnouncesMainValuesToEachTenant) {
  auto browser_a = server_->hub().Register(tenant_a_);
  auto browser_b = server_->hub().Register(tenant_b_);
  std::string body = "[" +
      Row(sensor_a_, "value", 12.5, R"(,"unit":"ms","status":"warn","message":"slow","time":"2024-05-01T10:00:00Z")") + "," +
      Row(sensor_a_, "loss", 0.25, R"(,"unit":null,"time":"2024-05-01T10:00:00Z")") + "," +
      Row(sensor_b_, "value", 3, "") + "]";
  auto r = Ingest(Secret(), body);
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.body, R"({"ingested":3})");

  EXPECT_EQ(Samples(sensor_a_), 2);
  EXPECT_EQ(Text("SELECT unit FROM metrics WHERE sensor_id = $1 AND channel = 'value'", sensor_a_), "ms");
  EXPECT_EQ(SensorStatus(sensor_a_), "warn");
  EXPECT_EQ(Text("SELECT message FROM sensors WHERE id = $1", sensor_a_), "slow");
  EXPECT_EQ(SensorStatus(sensor_b_), "unknown");
  // The row without a time is stored at the database's time...
  EXPECT_EQ(Text("SELECT abs(extract(epoch FROM now() - time)) < 60 FROM metrics WHERE sensor_id = $1",
                 sensor_b_),
            "t");
  // ...and announced with the zero time; only main values are announced.
  auto got_a = Drain(*browser_a);
  ASSERT_EQ(got_a.size(), 1u);
  EXPECT_EQ(got_a[0], R"({"sensorID":")" + sensor_a_ +
                          R"(","status":"warn","timestamp":"2024-05-01T10:00:00Z","type":"metric","value":12.5})");
  auto got_b = Drain(*browser_b);
  ASSERT_EQ(got_b.size(), 1u);
  EXPECT_EQ(got_b[0], R"({"sensorID":")" + sensor_b_ +
                          R"(","status":"","timestamp":"0001-01-01T00:00:00Z","type":"metric","value":3})");

  EXPECT_EQ(Ingest(Secret(), "[]").body, R"({"ingested":0})");
}

TEST_F(IngestTest, BadBodiesAreRefusedBeforeAnythingIsStored) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  std::string good = Row(sensor_a_, "value", 1);
  const Case cases[] = {
      {"empty", "", "invalid request body: EOF"},
      {"not JSON", "[{", "invalid request body: malformed JSON"},
      {"object", "{}", "invalid request body: expected a JSON array"},
      {"row not an object", "[" + good + ",7]", "invalid request body: row 1: expected a JSON object"},
      {"no sensor", "[" + good + R"(,{"channel":"value"}])", "invalid request body: row 1: sensor_id is required"},
      {"empty channel", R"([{"sensor_id":")" + sensor_a_ + R"(","channel":""}])",
       "invalid request body: row 0: channel is required"},
      {"value text", R"([{"sensor_id":")" + sensor_a_ + R"(","channel":"value","value":"1"}])",
       "invalid request body: row 0: value must be a number"},
      {"bad time", "[" + Row(sensor_a_, "value", 1, R"(,"time":"yesterday")") + "]",
       "invalid request body: row 0: time must be an RFC 3339 text"},
      {"number too large", "[" + Row(sensor_a_, "value", 1, R"(,"x":1e999)") + "]",
       "invalid request body: malformed JSON"},
      {"NUL in status", "[" + Row(sensor_a_, "value", 1, R"(,"status":"o\u0000k")") + "]",
       "invalid request body: row 0: status holds a NUL character"},
      {"nested beyond the limit", "[" + good + "," + std::string(100000, '[') + std::string(100000, ']') + "]",
       "invalid request body: JSON nested deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Ingest(Secret(), c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Json()["error"], c.error);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM metrics"), 0);
}

TEST_F(IngestTest, KeysMayStoreOnlyTheirSensorsOrTheirTenants) {
  std::string key_a = NewAPIKey(std::nullopt, tenant_a_);
  std::string key_sensor_a = NewAPIKey(sensor_a_, std::nullopt);
  std::string key_no_tenant = NewAPIKey(std::nullopt, std::nullopt);
  std::string stranger = NewUUID();
  struct Case {
    const char* name;
    Headers creds;
    std::string body;
    int status;
    std::string error;  // empty: 202
  };
  const Case cases[] = {
      {"no credentials", {}, "[" + Row(sensor_a_, "value", 1) + "]", 401, "unauthorized"},
      {"unknown key", {{"X-API-Key", "nope"}}, "[" + Row(sensor_a_, "value", 1) + "]", 401,
       "invalid API key"},
      {"sensor key, other sensor in row 2", {{"X-API-Key", key_sensor_a}},
       "[" + Row(sensor_a_, "value", 1) + "," + Row(sensor_b_, "value", 1) + "]", 403,
       "API key not authorized for sensor " + sensor_b_},
      {"key without tenant", {{"X-API-Key", key_no_tenant}, {"X-Tenant-ID", tenant_a_}},
       "[" + Row(sensor_a_, "value", 1) + "]", 403, "API key has no tenant scope"},
      {"tenant key, other tenant's sensor in row 2", {{"X-API-Key", key_a}},
       "[" + Row(sensor_a_, "value", 1) + "," + Row(sensor_b_, "value", 1) + "]", 403,
       "probe key not authorized for sensor " + sensor_b_},
      {"tenant key, unknown sensor", {{"X-API-Key", key_a}}, "[" + Row(stranger, "value", 1) + "]",
       403, "probe key not authorized for sensor " + stranger},
      {"tenant key naming another tenant", {{"X-API-Key", key_a}, {"X-Tenant-ID", tenant_b_}},
       "[" + Row(sensor_b_, "value", 1) + "]", 403, "tenant mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Ingest(c.creds, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Json()["error"], c.error);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM metrics"), 0);

  EXPECT_EQ(Ingest({{"X-API-Key", key_a}}, "[" + Row(sensor_a_, "value", 1) + "]").status, 202);
  EXPECT_EQ(Ingest({{"X-API-Key", key_sensor_a}}, "[" + Row(sensor_a_, "value", 2) + "]").status, 202);
  // The control secret stores rows of any tenant, also of unknown sensors.
  EXPECT_EQ(Ingest(Secret(), "[" + Row(sensor_b_, "value", 3) + "," + Row(stranger, "value", 4) + "]").status,
            202);
  EXPECT_EQ(Count("SELECT count(*) FROM metrics"), 4);
}

// A batch is stored whole or not at all, so that the client's retry stores
// each row once.
TEST_F(IngestTest, ABatchIsStoredWholeOrNotAtAll) {
  // A row the store cannot take is found before anything is stored.
  auto r = Ingest(Secret(), "[" + Row(sensor_a_, "value", 1, R"(,"status":"ok")") + "," +
                                Row("sensor-1", "value", 2) + "," + Row(sensor_b_, "value", 3) + "]");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json()["error"], R"(invalid request body: row 1: sensor_id "sensor-1" is not a UUID)");
  EXPECT_EQ(Count("SELECT count(*) FROM metrics"), 0);
  EXPECT_EQ(SensorStatus(sensor_a_), "unknown");

  // The store failing on the last row leaves nothing of the batch.
  Sql(R"(CREATE FUNCTION refuse_666() RETURNS trigger LANGUAGE plpgsql AS $$
         BEGIN IF NEW.value = 666 THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$)");
  Sql("CREATE TRIGGER refuse_666 BEFORE INSERT ON metrics FOR EACH ROW EXECUTE FUNCTION refuse_666()");
  const std::string batch = "[" + Row(sensor_a_, "value", 1, R"(,"status":"ok")") + "," +
                            Row(sensor_a_, "loss", 0.5) + "," + Row(sensor_b_, "value", 666) + "]";
  LogCapture logs;
  r = Ingest(Secret(), batch);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"internal server error"})");
  EXPECT_EQ(Count("SELECT count(*) FROM metrics"), 0);
  EXPECT_EQ(SensorStatus(sensor_a_), "unknown");
  EXPECT_TRUE(logs.Contains("[ingest] MetricInsert: "));
  Sql("DROP TRIGGER refuse_666 ON metrics");
  r = Ingest(Secret(), batch);
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(Count("SELECT count(*) FROM metrics"), 3);
  EXPECT_EQ(SensorStatus(sensor_a_), "ok");
}

TEST_F(IngestTest, AStatusUpdateThatFailsIsLoggedAndTheRowCounts) {
  std::string stranger = NewUUID();
  LogCapture logs;
  auto r = Ingest(Secret(), "[" + Row(stranger, "value", 1, R"(,"status":"ok")") + "]");
  EXPECT_EQ(r.status, 202);
  EXPECT_TRUE(logs.Contains("[ingest] SensorStatusUpdateByID sensor=" + stranger +
                            ": SensorStatusUpdateByID: db: record not found"));
}

// A status step that fails keeps the batch's rows: they are stored as if
// committed before the status updates began.
TEST_F(IngestTest, AFailedStatusStepKeepsTheRows) {
  Sql(R"(CREATE FUNCTION refuse_status() RETURNS trigger LANGUAGE plpgsql AS $$
         BEGIN RAISE EXCEPTION 'no status'; END $$)");
  Sql("CREATE TRIGGER refuse_status BEFORE UPDATE ON sensors FOR EACH ROW "
      "EXECUTE FUNCTION refuse_status()");
  LogCapture logs;
  auto r = Ingest(Secret(), "[" + Row(sensor_a_, "value", 1, R"(,"status":"crit")") + "," +
                                Row(sensor_a_, "loss", 0.5) + "]");
  EXPECT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(Samples(sensor_a_), 2);
  EXPECT_EQ(SensorStatus(sensor_a_), "unknown");
  EXPECT_TRUE(logs.Contains("[ingest] SensorStatusUpdateByID sensor=" + sensor_a_ +
                            ": SensorStatusUpdateByID: ERROR: no status (SQLSTATE P0001)"));
}

// A status older than the newest main value of its sensor is left out, the
// rows of its own batch included.
TEST_F(IngestTest, AnOlderStatusNeverOverwritesANewerOne) {
  auto at = [](int sec) {
    return fmt::format(R"(,"time":"2024-05-01T10:00:{:02}Z","status":)", sec);
  };
  ASSERT_EQ(Ingest(Secret(), "[" + Row(sensor_a_, "value", 1, at(20) + R"("ok")") + "]").status, 202);
  // Each sensor once: the older one is skipped, the newer one applied.
  auto r = Ingest(Secret(), "[" + Row(sensor_a_, "value", 2, at(15) + R"("crit")") + "," +
                                Row(sensor_b_, "value", 3, at(15) + R"("warn")") + "]");
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(SensorStatus(sensor_a_), "ok");
  EXPECT_EQ(SensorStatus(sensor_b_), "warn");
  // One sensor twice, the newer first.
  r = Ingest(Secret(), "[" + Row(sensor_b_, "value", 4, at(40) + R"("crit")") + "," +
                           Row(sensor_b_, "value", 5, at(30) + R"("ok")") + "]");
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(SensorStatus(sensor_b_), "crit");
}

// ---------------------------------------------------------------- push

class PushIngestTest : public IngestTest {
 protected:
  void SetUp() override {
    IngestTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    push_ = NewSensor(tenant_a_, device_a_, "pushed", "pushsensor",
                      R"({"push_ingest_token_hash":")" + HashKey(kToken) + R"("})");
    tokenless_ = NewSensor(tenant_a_, device_a_, "tokenless", "pushsensor", "{}");
    ping_ = NewSensor(tenant_a_, device_a_, "ping-with-hash", "ping",
                      R"({"push_ingest_token_hash":")" + HashKey(kToken) + R"("})");
  }
  static constexpr char kToken[] = "push-token-0123456789";
  std::string push_, tokenless_, ping_;
};

TEST_F(PushIngestTest, StoresNamedChannelsAtOneTime) {
  auto browser = server_->hub().Register(tenant_a_);
  auto r = Push(push_, std::string("  ") + kToken + " ",
                R"({"timestamp":"2024-05-01T10:00:00Z","channels":[
                      {"name":"temp","value":21.5,"unit":"C","type":"gauge"},
                      {"name":"","value":1},
                      {"name":"count","value":7,"unit":""}]})");
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.Json(), (nlohmann::json{{"sensor_id", push_}, {"ingested", 2}}));
  EXPECT_EQ(Text("SELECT string_agg(channel || '=' || value || ':' || coalesce(unit, '-'), ',' "
                 "ORDER BY channel) FROM metrics WHERE sensor_id = $1 "
                 "AND time = '2024-05-01T10:00:00Z'",
                 push_),
            "count=7:-,temp=21.5:C");
  // Samples only: no status, no announcement.
  EXPECT_EQ(SensorStatus(push_), "unknown");
  EXPECT_EQ(browser->Queued(), 0u);

  r = Push(push_, kToken, R"({"channels":[{"name":"temp","value":1}]})");
  ASSERT_EQ(r.status, 202);
  EXPECT_EQ(Text("SELECT abs(extract(epoch FROM now() - max(time))) < 60 FROM metrics "
                 "WHERE sensor_id = $1",
                 push_),
            "t");
  r = Push(push_, kToken, R"({"channels":[{"name":"","value":1}]})");
  EXPECT_EQ(r.Json()["ingested"], 0);
}

TEST_F(PushIngestTest, RefusalsInTheirOrder) {
  struct Case {
    const char* name;
    std::string sensor, token, body;
    int status;
    std::string error;
  };
  const std::string ok_body = R"({"channels":[{"name":"x","value":1}]})";
  const Case cases[] = {
      {"no token", push_, "", ok_body, 401, "missing ingest token"},
      {"blank token", push_, "   ", ok_body, 401, "missing ingest token"},
      {"wrong token", push_, "other-token", ok_body, 401, "invalid token or sensor"},
      {"token one byte short", push_, std::string(kToken).substr(1), ok_body, 401,
       "invalid token or sensor"},
      {"no such sensor", NewUUID(), kToken, ok_body, 401, "invalid token or sensor"},
      {"sensor id not a UUID", "sensor-1", kToken, ok_body, 401, "invalid token or sensor"},
      {"not a push sensor", ping_, kToken, ok_body, 401, "invalid token or sensor"},
      {"no stored token", tokenless_, kToken, ok_body, 401, "invalid token or sensor"},
      {"malformed", push_, kToken, "{", 400, ""},
      {"channels not a list", push_, kToken, R"({"channels":{}})", 400,
       "malformed JSON: channels must be an array"},
      {"value text", push_, kToken, R"({"channels":[{"name":"x","value":"1"}]})", 400,
       "malformed JSON: channels[0].value must be a number"},
      {"bad timestamp", push_, kToken, R"({"timestamp":"now","channels":[{"name":"x"}]})", 400,
       "malformed JSON: timestamp must be an RFC 3339 text"},
      {"no channels", push_, kToken, R"({"channels":[]})", 400, "channels must not be empty"},
      {"channels absent", push_, kToken, "{}", 400, "channels must not be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Push(c.sensor, c.token, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    std::string err = r.Json()["error"];
    if (c.error.empty()) {
      EXPECT_TRUE(err.starts_with("malformed JSON: ")) << err;
    } else {
      EXPECT_EQ(err, c.error);
    }
  }
  EXPECT_EQ(Count("SELECT count(*) FROM metrics"), 0);
}

// ---------------------------------------------------------------- over HTTP

TEST_F(PushIngestTest, BodyCapsOfTheIngestRoutes) {
  RunServer http(*server_);
  // A push body of exactly 1 MiB is read; one byte more is refused.
  std::string head = R"({"channels":[{"name":"x","value":1}],"pad":")";
  std::string exact = head + std::string(kPushIngestMaxBody - head.size() - 2, 'p') + "\"}";
  ASSERT_EQ(exact.size(), kPushIngestMaxBody);
  Headers token = {{"X-Brindlecot-Ingest-Token", kToken}};
  auto r = Fetch(http.port(), "POST", "/api/v2/sensors/" + push_ + "/push", token, exact);
  EXPECT_EQ(r.status, 202) << r.body;
  std::string over = head + std::string(kPushIngestMaxBody - head.size() - 1, 'p') + "\"}";
  r = Fetch(http.port(), "POST", "/api/v2/sensors/" + push_ + "/push", token, over);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, R"({"error":"request body too large"})");

  r = Fetch(http.port(), "POST", "/api/metrics", {{"X-Control-Secret", kSecret}},
               "[" + std::string(kMetricIngestMaxBody, ' ') + "]");
  EXPECT_EQ(r.status, 413);
}

TEST_F(IngestTest, BrowsersSeeTheMainValuesOfTheirOwnTenantLive) {
  RunServer http(*server_);
  auto token_a = GenerateToken(NewUUID(), tenant_a_, "viewer", std::chrono::minutes(5), kJWTSecret);
  auto token_b = GenerateToken(NewUUID(), tenant_b_, "viewer", std::chrono::minutes(5), kJWTSecret);
  ASSERT_TRUE(token_a && token_b);
  WSBrowser a(http.port(), *token_a, "http://localhost:5173");
  WSBrowser b(http.port(), *token_b, "");
  ASSERT_TRUE(Eventually([&] { return server_->hub().ClientCount() == 2; }));

  auto r = Fetch(http.port(), "POST", "/api/metrics", {{"X-Control-Secret", kSecret}},
                    "[" + Row(sensor_a_, "value", 5, R"(,"status":"ok","time":"2024-05-01T10:00:00Z")") +
                        "," + Row(sensor_a_, "loss", 0) + "]");
  ASSERT_EQ(r.status, 202) << r.body;
  ASSERT_TRUE(Eventually([&] { return a.Got().size() == 1; }));
  EXPECT_EQ(a.Got()[0], R"({"sensorID":")" + sensor_a_ +
                            R"(","status":"ok","timestamp":"2024-05-01T10:00:00Z","type":"metric","value":5})");
  // Tenant B's browser hears of its own sensor, never of tenant A's.
  ASSERT_EQ(Fetch(http.port(), "POST", "/api/metrics", {{"X-Control-Secret", kSecret}},
                     "[" + Row(sensor_b_, "value", 6) + "]")
                .status,
            202);
  ASSERT_TRUE(Eventually([&] { return b.Got().size() == 1; }));
  EXPECT_NE(b.Got()[0].find(sensor_b_), std::string::npos);
  EXPECT_EQ(a.Got().size(), 1u);
}

TEST_F(IngestTest, AWebsocketOutlivesTheHTTPTimeLimits) {
  // The upgrade request gets all the time a loaded machine may need; the
  // limits that run on an open connection are short.
  ServerOptions opts;
  opts.http.limits.read_header = opts.http.limits.read = std::chrono::seconds(20);
  opts.http.limits.write = opts.http.limits.idle = std::chrono::milliseconds(100);
  auto built = Server::New(db_.get(), kSecret, kJWTSecret, opts);
  ASSERT_TRUE(built) << built.error().Message();
  std::unique_ptr<Server> server = std::move(*built);
  RunServer http(*server);
  auto token = GenerateToken(NewUUID(), tenant_a_, "viewer", std::chrono::minutes(5), kJWTSecret);
  ASSERT_TRUE(token);
  WSBrowser a(http.port(), *token, "");
  ASSERT_TRUE(Eventually([&] { return server->hub().ClientCount() == 1; }));
  // A keep-alive connection opened after it is closed by the idle limit:
  // the websocket has by then been open longer than the limits.
  RawConn idle(http.port());
  ASSERT_TRUE(idle.Send("GET /api/v2/health HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle.ClosedWithin(std::chrono::seconds(20)));
  server->hub().Broadcast(tenant_a_, ingest::WSMetricMessage{sensor_a_, 1, "ok", Time{}});
  EXPECT_TRUE(Eventually([&] { return a.Got().size() == 1; }));
  EXPECT_EQ(server->hub().ClientCount(), 1u);
}

TEST_F(IngestTest, TheUpgradeChecksTokenAndOrigin) {
  RunServer http(*server_);
  auto token = GenerateToken(NewUUID(), tenant_a_, "viewer", std::chrono::minutes(5), kJWTSecret);
  ASSERT_TRUE(token);
  LogCapture logs;
  boost::beast::error_code ec;
  {
    WSBrowser evil(http.port(), *token, "https://evil.example", &ec);
    EXPECT_TRUE(ec);
    EXPECT_EQ(evil.handshake_status(), 403);
  }
  EXPECT_TRUE(logs.Contains("[ws] upgrade error: "));
  {
    WSBrowser anonymous(http.port(), "not-a-token", "", &ec);
    EXPECT_TRUE(ec);
    EXPECT_EQ(anonymous.handshake_status(), 401);
  }
  {
    // The request's own host is always an allowed origin.
    WSBrowser same(http.port(), *token, "http://127.0.0.1:" + std::to_string(http.port()), &ec);
    EXPECT_FALSE(ec) << ec.message();
  }
}

}  // namespace
}  // namespace bc::control
