// API keys against a real PostgreSQL: the store operations, the /api guard
// and the sensor-key routes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/uuid.h"
#include "control/auth/api_guard.h"
#include "control/auth/tokens.h"
#include "control/server.h"
#include "control/testing/serve.h"
#include "db/apikeys.h"
#include "db/testing/testdb.h"
#include "http/testing/http_client.h"

namespace bc::control {
namespace {

using db::testing::TestDatabase;
using http::testing::Fetch;

// Only the tables these operations touch, in their final layout.
constexpr const char* kSchema = R"sql(
CREATE TABLE tenants (id uuid PRIMARY KEY DEFAULT gen_random_uuid(), name text NOT NULL,
                      slug text NOT NULL UNIQUE);
CREATE TABLE users (id uuid PRIMARY KEY DEFAULT gen_random_uuid(), tenant_id uuid REFERENCES tenants(id),
                    username text NOT NULL, role text NOT NULL DEFAULT 'viewer');
CREATE TABLE sensors (id uuid PRIMARY KEY DEFAULT gen_random_uuid(), tenant_id uuid REFERENCES tenants(id),
                      name text NOT NULL);
CREATE TABLE api_keys (id uuid PRIMARY KEY DEFAULT gen_random_uuid(), user_id uuid REFERENCES users(id),
                       name text NOT NULL, key_hash text NOT NULL, scopes jsonb DEFAULT '["read"]',
                       expires_at timestamptz, last_used timestamptz, created_at timestamptz DEFAULT now(),
                       sensor_id uuid REFERENCES sensors(id) ON DELETE SET NULL,
                       tenant_id uuid REFERENCES tenants(id) ON DELETE CASCADE);
CREATE INDEX idx_api_keys_hash ON api_keys (key_hash);
)sql";

const std::string kJWT(40, 'j');
const std::string kSecret(40, 'c');

class APIKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BC_REQUIRE_DB(tdb_);
    db_ = tdb_.Open();
    ASSERT_NE(db_, nullptr);
    ASSERT_TRUE(db_->pool().Exec(ctx_, kSchema).has_value());
    tenant_a_ = One("INSERT INTO tenants (name, slug) VALUES ('A', 'a') RETURNING id::text");
    tenant_b_ = One("INSERT INTO tenants (name, slug) VALUES ('B', 'b') RETURNING id::text");
    user_a_ = One("INSERT INTO users (tenant_id, username) VALUES ('" + tenant_a_ + "', 'ua') RETURNING id::text");
    user_b_ = One("INSERT INTO users (tenant_id, username) VALUES ('" + tenant_b_ + "', 'ub') RETURNING id::text");
    sensor_a_ = One("INSERT INTO sensors (tenant_id, name) VALUES ('" + tenant_a_ + "', 's') RETURNING id::text");
    sensor_b_ = One("INSERT INTO sensors (tenant_id, name) VALUES ('" + tenant_b_ + "', 's') RETURNING id::text");
  }

  std::string One(const std::string& sql) {
    auto rows = db_->pool().Query(ctx_, sql);
    EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().Message());
    if (!rows || rows->size() == 0) return "";
    return std::string(rows->Value(0, 0));
  }

  TestDatabase tdb_;
  std::unique_ptr<db::DB> db_;
  Context ctx_ = Context::Background();
  std::string tenant_a_, tenant_b_, user_a_, user_b_, sensor_a_, sensor_b_;
};

TEST_F(APIKeysTest, StoreOperations) {
  auto probe = db::APIKeyCreate(*db_, ctx_, user_a_, "probe", HashKey("k-probe"), std::nullopt, tenant_a_);
  auto sensor = db::APIKeyCreate(*db_, ctx_, user_a_, "sensor", HashKey("k-sensor"), sensor_a_, std::nullopt);
  auto expired = db::APIKeyCreate(*db_, ctx_, user_a_, "old", HashKey("k-old"), std::nullopt, tenant_a_);
  ASSERT_TRUE(probe && sensor && expired);
  One("UPDATE api_keys SET expires_at = now() - interval '1 second' WHERE id = '" + *expired + "' RETURNING 1");
  EXPECT_EQ(One("SELECT scopes::text FROM api_keys WHERE id = '" + *probe + "'"), R"(["sensor_ingest"])");

  db::LastUseRecorder recorder(*db_);
  auto p = db::APIKeyVerify(*db_, ctx_, HashKey("k-probe"), &recorder);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->sensor_id, "");
  EXPECT_EQ(p->tenant_id, tenant_a_);
  auto s = db::APIKeyVerify(*db_, ctx_, HashKey("k-sensor"), &recorder);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->sensor_id, sensor_a_);
  EXPECT_EQ(s->tenant_id, tenant_a_);
  recorder.Drain();
  EXPECT_EQ(One("SELECT count(*) FROM api_keys WHERE last_used IS NOT NULL"), "2");

  for (const char* bad : {"k-old", "k-unknown"}) {
    auto r = db::APIKeyVerify(*db_, ctx_, HashKey(bad), &recorder);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message().rfind("APIKeyVerify: ", 0), 0u);
  }

  // The sensor goes away: the key verifies with neither sensor nor tenant.
  One("DELETE FROM sensors WHERE id = '" + sensor_a_ + "' RETURNING 1");
  s = db::APIKeyVerify(*db_, ctx_, HashKey("k-sensor"), nullptr);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->sensor_id, "");
  EXPECT_EQ(s->tenant_id, "");

  auto list = db::APIKeyList(*db_, ctx_, user_a_);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].name, "old");  // newest first
  auto json = nlohmann::json::parse(db::APIKeyInfoJSON((*list)[0]));
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "expires_at", "id", "last_used", "name", "sensor_id"}));
  EXPECT_TRUE(db::APIKeyList(*db_, ctx_, user_b_)->empty());

  EXPECT_TRUE(db::APIKeyDelete(*db_, ctx_, *probe, user_b_).error() == db::ErrNotFound());
  EXPECT_TRUE(db::APIKeyDelete(*db_, ctx_, "6f1c0a52-8d57-4bb0-9c2a-7f1e2d3c4b5a", user_a_).error() ==
              db::ErrNotFound());
  auto bad = db::APIKeyDelete(*db_, ctx_, "not-a-uuid", user_a_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().Is(db::ErrNotFound()));
  EXPECT_EQ(bad.error().Message().rfind("APIKeyDelete: ", 0), 0u);
  EXPECT_TRUE(db::APIKeyDelete(*db_, ctx_, *probe, user_a_).has_value());

  EXPECT_TRUE(*db::SensorTenantOK(*db_, ctx_, sensor_b_, tenant_b_));
  EXPECT_FALSE(*db::SensorTenantOK(*db_, ctx_, sensor_b_, tenant_a_));
  EXPECT_FALSE(db::SensorTenantOK(*db_, ctx_, "nope", tenant_a_).has_value());
}

// Answers what the guard left in the request context.
void Echo(http::Request& req, http::Response& res) {
  nlohmann::json j;
  for (const char* k : {"tenantID", "authScope", "apiKeySensorID"}) {
    if (auto v = req.Value(k)) j[k] = *v;
  }
  j["header"] = req.Header("X-Tenant-ID");
  res.JSON(200, j);
}

TEST_F(APIKeysTest, GuardTable) {
  ASSERT_TRUE(db::APIKeyCreate(*db_, ctx_, user_a_, "p", HashKey("probe-a"), std::nullopt, tenant_a_));
  ASSERT_TRUE(db::APIKeyCreate(*db_, ctx_, user_a_, "s", HashKey("sensor-b"), sensor_b_, std::nullopt));
  auto orphan_sensor = One("INSERT INTO sensors (tenant_id, name) VALUES ('" + tenant_a_ + "', 'x') RETURNING id::text");
  ASSERT_TRUE(db::APIKeyCreate(*db_, ctx_, user_a_, "o", HashKey("orphan"), orphan_sensor, std::nullopt));
  One("DELETE FROM sensors WHERE id = '" + orphan_sensor + "' RETURNING 1");

  db::LastUseRecorder recorder(*db_);
  http::Router r;
  r.Root().GET("/api/x", {RequireSecretOrAPIKey(kSecret, db_.get(), &recorder)}, Echo);
  http::testing::ServeRouter s(r);
  struct Case {
    std::string name;
    http::testing::Headers headers;
    int status;
    nlohmann::json want;  // the answer
  } cases[] = {
      {"secret, no tenant", {{"X-Control-Secret", kSecret}}, 200, {{"authScope", "secret"}, {"header", ""}}},
      {"secret names its tenant", {{"X-Control-Secret", kSecret}, {"X-Tenant-ID", "anything"}}, 200,
       {{"authScope", "secret"}, {"header", "anything"}}},
      {"wrong secret, good key", {{"X-Control-Secret", "nope"}, {"X-API-Key", "probe-a"}}, 200,
       {{"authScope", "apikey"}, {"apiKeySensorID", ""}, {"tenantID", tenant_a_}, {"header", ""}}},
      {"probe key with its tenant", {{"X-API-Key", "probe-a"}, {"X-Tenant-ID", tenant_a_}}, 200,
       {{"authScope", "apikey"}, {"apiKeySensorID", ""}, {"tenantID", tenant_a_}, {"header", tenant_a_}}},
      {"probe key, other tenant", {{"X-API-Key", "probe-a"}, {"X-Tenant-ID", tenant_b_}}, 403,
       {{"error", "tenant mismatch"}}},
      {"tenant compared byte for byte", {{"X-API-Key", "probe-a"}, {"X-Tenant-ID", "X" + tenant_a_.substr(1)}},
       403, {{"error", "tenant mismatch"}}},
      {"sensor key takes its sensor's tenant", {{"X-API-Key", "sensor-b"}}, 200,
       {{"authScope", "apikey"}, {"apiKeySensorID", sensor_b_}, {"tenantID", tenant_b_}, {"header", ""}}},
      {"key without tenant loses the header", {{"X-API-Key", "orphan"}, {"X-Tenant-ID", tenant_a_}}, 200,
       {{"authScope", "apikey"}, {"apiKeySensorID", ""}, {"header", ""}}},
      {"unknown key", {{"X-API-Key", "probe-b"}}, 401, {{"error", "invalid API key"}}},
      {"nothing", {}, 401, {{"error", "unauthorized"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Fetch(s.port(), "GET", "/api/x", c.headers);
    EXPECT_EQ(got.status, c.status) << got.body;
    EXPECT_EQ(nlohmann::json::parse(got.body, nullptr, false), c.want);
  }
}

TEST_F(APIKeysTest, SensorKeyRoutes) {
  auto built = Server::New(db_.get(), kSecret, kJWT);
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  std::unique_ptr<Server> server = std::move(*built);
  testing::RunServer run(*server);
  auto admin = [&](const std::string& user, const std::string& tenant) {
    return http::testing::Headers{
        {"Authorization", "Bearer " + *GenerateToken(user, tenant, "admin", kAccessTokenLifetime, kJWT)}};
  };
  auto ha = admin(user_a_, tenant_a_);

  // Probe key: bound to the tenant, answered once in full.
  auto created = Fetch(run.port(), "POST", "/api/v2/sensor-keys", ha, R"({"name":"edge","sensor_id":null})");
  ASSERT_EQ(created.status, 201) << created.body;
  auto probe = nlohmann::json::parse(created.body);
  EXPECT_EQ(probe["scope"], "probe");
  EXPECT_TRUE(probe["sensor_id"].is_null());
  EXPECT_EQ(probe["name"], "edge");
  std::string key = probe["key"];
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::vector<std::string> members;
  for (auto it = probe.begin(); it != probe.end(); ++it) members.push_back(it.key());
  EXPECT_EQ(members, (std::vector<std::string>{"id", "key", "name", "scope", "sensor_id"}));

  // The key opens the /api group; one changed character does not.
  // Admitted by the guard: whatever the handler answers, it is not the
  // guard's 401 (this fixture has no device tables behind it).
  EXPECT_NE(Fetch(run.port(), "GET", "/api/devices", {{"X-API-Key", key}}).status, 401);
  std::string changed = key;
  changed[10] = changed[10] == 'a' ? 'b' : 'a';
  EXPECT_EQ(Fetch(run.port(), "GET", "/api/devices", {{"X-API-Key", changed}}).body,
            R"({"error":"invalid API key"})");
  EXPECT_EQ(Fetch(run.port(), "GET", "/api/devices", {{"X-API-Key", key}, {"X-Tenant-ID", tenant_b_}}).status, 403);

  // Sensor keys: own tenant's sensor only.
  auto sk = Fetch(run.port(), "POST", "/api/v2/sensor-keys", ha,
                  R"({"name":"edge","sensor_id":")" + sensor_a_ + R"("})");
  ASSERT_EQ(sk.status, 201) << sk.body;
  EXPECT_EQ(nlohmann::json::parse(sk.body)["scope"], "sensor");
  EXPECT_NE(nlohmann::json::parse(sk.body)["key"], key);  // same name, another key
  auto foreign = Fetch(run.port(), "POST", "/api/v2/sensor-keys", ha,
                       R"({"name":"x","sensor_id":")" + sensor_b_ + R"("})");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(One("SELECT count(*) FROM api_keys"), "2");

  // Bad bodies.
  for (std::string body : {"", "{", "[1]", R"({"name":""})", R"({"sensor_id":"x"})", R"({"name":7})"}) {
    auto r = Fetch(run.port(), "POST", "/api/v2/sensor-keys", ha, body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_TRUE(nlohmann::json::parse(r.body)["error"].is_string());
  }

  // List: own keys, never the key text or digest.
  auto list = Fetch(run.port(), "GET", "/api/v2/sensor-keys", ha);
  ASSERT_EQ(list.status, 200);
  auto arr = nlohmann::json::parse(list.body);
  ASSERT_EQ(arr.size(), 2u);
  EXPECT_EQ(list.body.find(key), std::string::npos);
  EXPECT_EQ(list.body.find(HashKey(key)), std::string::npos);
  EXPECT_EQ(Fetch(run.port(), "GET", "/api/v2/sensor-keys", admin(user_b_, tenant_b_)).body, "[]");

  // Delete: another user's key looks missing; a malformed id is a store error.
  std::string id = probe["id"];
  auto other = Fetch(run.port(), "DELETE", "/api/v2/sensor-keys/" + id, admin(user_b_, tenant_b_));
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, R"({"error":"api key not found"})");
  auto malformed = Fetch(run.port(), "DELETE", "/api/v2/sensor-keys/not-a-uuid", ha);
  EXPECT_EQ(malformed.status, 500);
  EXPECT_EQ(malformed.body, R"({"error":"internal server error"})");
  EXPECT_EQ(Fetch(run.port(), "DELETE", "/api/v2/sensor-keys/" + id, ha).status, 204);
  EXPECT_EQ(Fetch(run.port(), "GET", "/api/devices", {{"X-API-Key", key}}).status, 401);
  // A sensor id that is no UUID names no sensor of the tenant.
  EXPECT_EQ(Fetch(run.port(), "POST", "/api/v2/sensor-keys", ha, R"({"name":"x","sensor_id":"s-1"})").status,
            403);

  // The store failing: a generic answer, never the database's own text.
  ASSERT_TRUE(db_->pool().Exec(ctx_, "ALTER TABLE api_keys RENAME TO api_keys_gone"));
  for (auto [method, body] : {std::pair<std::string, std::string>{"GET", ""},
                              {"POST", R"({"name":"x"})"},
                              {"POST", R"({"name":"x","sensor_id":")" + sensor_a_ + R"("})"}}) {
    SCOPED_TRACE(method + " " + body);
    auto r = Fetch(run.port(), method, "/api/v2/sensor-keys", ha, body);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":"internal server error"})");
  }
  auto gone = Fetch(run.port(), "DELETE", "/api/v2/sensor-keys/" + NewUUID(), ha);
  EXPECT_EQ(gone.body, R"({"error":"internal server error"})");
  ASSERT_TRUE(db_->pool().Exec(ctx_, "ALTER TABLE api_keys_gone RENAME TO api_keys"));
}

TEST_F(APIKeysTest, HealthFollowsTheDatabase) {
  auto built = Server::New(db_.get(), kSecret, kJWT);
  ASSERT_TRUE(built.has_value());
  std::unique_ptr<Server> server = std::move(*built);
  testing::RunServer run(*server);
  EXPECT_EQ(Fetch(run.port(), "GET", "/health").body, R"({"db":false,"status":"degraded"})");
  ASSERT_TRUE(db_->pool().Exec(ctx_, "CREATE SCHEMA brindlecot_ts").has_value());
  EXPECT_EQ(Fetch(run.port(), "GET", "/api/v2/health").body, R"({"db":true,"status":"ok"})");
}

}  // namespace
}  // namespace bc::control
