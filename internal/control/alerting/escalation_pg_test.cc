// The escalation policy routes against the throwaway PostgreSQL: policies,
// the tenant default and group policies, each scoped to the caller's
// tenant, and policies that would page nobody or skip a step refused whole.
#include <gtest/gtest.h>

#include <atomic>

#include "base/testing/manual_loop.h"
#include "base/uuid.h"
#include "control/testing/api_fixture.h"
#include "db/groups.h"
#include "db/notification_channels.h"
#include "notify/delivery_tasks.h"
#include "testing/receiver.h"

namespace bc::control {

namespace bhttp = boost::beast::http;

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Answer;
using testing::APITest;
using testing::InventoryTest;

class EscalationRoutesTest : public APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    chan_a_ = Channel(tenant_a_);
    chan_a2_ = Channel(tenant_a_);
    chan_b_ = Channel(tenant_b_);
  }
  std::string Channel(const std::string& tenant) {
    auto id = db::NotificationChannelCreate(*db_, ctx_, tenant, "webhook",
                                            RawJson{R"({"url":"http://127.0.0.1:9/x"})"}, true, {});
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or("");
  }
  std::string Group(const std::string& tenant, const std::string& name) {
    auto id = db::GroupCreate(*db_, ctx_, tenant, name, {}, {}, RawJson{}, {}, {}, {});
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or("");
  }
  Answer Post(const json& body, const std::string& token = "") {
    return Do(bhttp::verb::post, "/api/v2/escalation-policies", body.dump(), token);
  }
  Answer Put(const std::string& path, const json& body, const std::string& token = "") {
    return Do(bhttp::verb::put, path, body.dump(), token);
  }
  json Steps(std::initializer_list<std::pair<int, std::vector<std::string>>> steps) {
    json out = json::array();
    for (const auto& [after, ids] : steps) out.push_back({{"after_minutes", after}, {"channel_ids", ids}});
    return out;
  }
  std::string chan_a_, chan_a2_, chan_b_;
};

TEST_F(EscalationRoutesTest, CreateListUpdateDelete) {
  std::string upper = chan_a2_;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  json steps = Steps({{0, {chan_a_}}, {10, {chan_a_, upper}}});
  steps[0]["note"] = "first line";
  auto made = Post({{"name", "Critical"}, {"steps", steps}, {"repeat_last", true}});
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = made.Json()["id"];
  ASSERT_TRUE(IsUUID(id));
  auto second = Post({{"name", "Later"}, {"steps", Steps({{5, {chan_a_}}})}});
  ASSERT_EQ(second.status, 201) << second.body;

  auto list = Get("/api/v2/escalation-policies");
  ASSERT_EQ(list.status, 200) << list.body;
  auto ordered = nlohmann::ordered_json::parse(list.body);
  ASSERT_EQ(ordered.size(), 2u);
  EXPECT_EQ(ordered[0]["name"], "Later") << "newest first";
  const auto& p = ordered[1];
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "tenant_id", "name", "steps", "repeat_last", "created_at",
                                            "updated_at"}));
  EXPECT_EQ(p["id"], id);
  EXPECT_EQ(p["tenant_id"], tenant_a_);
  EXPECT_EQ(p["repeat_last"], true);
  EXPECT_EQ(p["steps"][0]["note"], "first line") << "other members are kept";
  EXPECT_EQ(p["steps"][1]["channel_ids"], json({chan_a_, chan_a2_})) << "ids in their canonical form";
  EXPECT_EQ(p["created_at"].get<std::string>().find('T'), std::string::npos) << "the database's text form";

  // An empty body changes nothing but the time; members change one by one.
  EXPECT_EQ(Put("/api/v2/escalation-policies/" + id, json::object()).status, 204);
  EXPECT_EQ(Put("/api/v2/escalation-policies/" + id, {{"repeat_last", false}, {"name", ""}}).status, 204);
  auto got = Get("/api/v2/escalation-policies").Json()[1];
  EXPECT_EQ(got["name"], "");
  EXPECT_EQ(got["repeat_last"], false);
  EXPECT_EQ(got["steps"].size(), 2u);
  auto upd = Put("/api/v2/escalation-policies/" + id, {{"steps", Steps({{3, {chan_a2_}}})}});
  EXPECT_EQ(upd.status, 204) << upd.body;
  EXPECT_EQ(Get("/api/v2/escalation-policies").Json()[1]["steps"], Steps({{3, {chan_a2_}}}));

  // Another tenant sees none of them and changes nothing.
  EXPECT_EQ(Get("/api/v2/escalation-policies", token_b_).body, "[]");
  EXPECT_EQ(Put("/api/v2/escalation-policies/" + id, {{"name", "mine"}}, token_b_).status, 204);
  EXPECT_EQ(Do(bhttp::verb::delete_, "/api/v2/escalation-policies/" + id, "", token_b_).status, 204);
  EXPECT_EQ(Get("/api/v2/escalation-policies").Json().size(), 2u);
  EXPECT_EQ(Get("/api/v2/escalation-policies").Json()[1]["name"], "");

  EXPECT_EQ(Do(bhttp::verb::delete_, "/api/v2/escalation-policies/" + id).status, 204);
  EXPECT_EQ(Get("/api/v2/escalation-policies").Json().size(), 1u);
  EXPECT_EQ(Do(bhttp::verb::delete_, "/api/v2/escalation-policies/nope").status, 400);
}

TEST_F(EscalationRoutesTest, BadPoliciesAreRefusedWholeAndNothingIsStored) {
  const std::string stranger = NewUUID();
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // a part of the error text
  } cases[] = {
      {"not json", "{", ""},
      {"no name", json{{"steps", Steps({{0, {chan_a_}}})}}.dump(), "name"},
      {"empty name", json{{"name", ""}, {"steps", Steps({{0, {chan_a_}}})}}.dump(), "name"},
      {"no steps", R"({"name":"p"})", "at least one step is required"},
      {"empty steps", R"({"name":"p","steps":[]})", "at least one step is required"},
      {"null steps", R"({"name":"p","steps":null})", "at least one step is required"},
      {"steps an object", R"({"name":"p","steps":{"after_minutes":0}})", "steps is not an array"},
      {"a step that is a text", R"({"name":"p","steps":["x"]})", "step 1 is not an object"},
      {"negative delay", json{{"name", "p"}, {"steps", Steps({{0, {chan_a_}}, {-1, {chan_a_}}})}}.dump(),
       "step 2 has a negative after_minutes"},
      {"fractional delay",
       json{{"name", "p"}, {"steps", {{{"after_minutes", 2.5}, {"channel_ids", {chan_a_}}}}}}.dump(),
       "step 1 has an after_minutes that is not a whole number"},
      {"delay as text",
       json{{"name", "p"}, {"steps", {{{"after_minutes", "5"}, {"channel_ids", {chan_a_}}}}}}.dump(),
       "not a whole number"},
      {"channel list not a list", json{{"name", "p"}, {"steps", {{{"channel_ids", chan_a_}}}}}.dump(),
       "step 1 has channel_ids that is not a list"},
      {"step without channels", json{{"name", "p"}, {"steps", {{{"after_minutes", 5}}}}}.dump(),
       "step 1 names no channel"},
      {"empty channel list", json{{"name", "p"}, {"steps", Steps({{0, {chan_a_}}, {5, {}}})}}.dump(),
       "step 2 names no channel"},
      {"steps out of order", json{{"name", "p"}, {"steps", Steps({{10, {chan_a_}}, {5, {chan_a_}}})}}.dump(),
       "step 2 comes after step 1 but waits less"},
      {"unknown channel", json{{"name", "p"}, {"steps", Steps({{0, {chan_a_, stranger}}})}}.dump(),
       "step 1 names unknown channel \"" + stranger + "\""},
      {"another tenant's channel", json{{"name", "p"}, {"steps", Steps({{0, {chan_a_}}, {1, {chan_b_}}})}}.dump(),
       "step 2 names unknown channel"},
      {"channel id no UUID", json{{"name", "p"}, {"steps", Steps({{0, {"slack"}}})}}.dump(),
       "step 1 names unknown channel \"slack\""},
      {"repeat_last not a boolean", json{{"name", "p"}, {"steps", Steps({{0, {chan_a_}}})}, {"repeat_last", "yes"}}.dump(),
       "repeat_last"},
  };
  for (const auto& c : cases) {
    auto a = Do(bhttp::verb::post, "/api/v2/escalation-policies", c.body);
    EXPECT_EQ(a.status, 400) << c.name << ": " << a.body;
    EXPECT_NE(a.Json().value("error", "").find(c.error), std::string::npos) << c.name << ": " << a.body;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM escalation_policies"), 0);

  // Equal delays are in order; an update is checked the same way and a bad
  // one leaves the stored steps as they were.
  const json good = Steps({{5, {chan_a_}}, {5, {chan_a2_}}});
  auto made = Post({{"name", "p"}, {"steps", good}});
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string path = "/api/v2/escalation-policies/" + made.Json()["id"].get<std::string>();
  for (const json& steps : {json::array(), json(nullptr), Steps({{-5, {chan_a_}}}), Steps({{1, {stranger}}}),
                            Steps({{9, {chan_a_}}, {1, {chan_a_}}})}) {
    auto a = Put(path, {{"steps", steps}, {"name", "changed"}});
    EXPECT_EQ(a.status, 400) << steps.dump() << ": " << a.body;
  }
  auto stored = Get("/api/v2/escalation-policies").Json()[0];
  EXPECT_EQ(stored["steps"], good);
  EXPECT_EQ(stored["name"], "p");
}

TEST_F(EscalationRoutesTest, TenantDefaultAndGroupPolicies) {
  auto mine = Post({{"name", "mine"}, {"steps", Steps({{0, {chan_a_}}})}}).Json()["id"].get<std::string>();
  auto theirs = Post({{"name", "theirs"}, {"steps", Steps({{0, {chan_b_}}})}}, token_b_).Json()["id"].get<std::string>();
  const std::string group = Group(tenant_a_, "site");
  const std::string their_group = Group(tenant_b_, "site");

  EXPECT_EQ(Get("/api/v2/escalation-default").body, R"({"policy_id":null})");
  EXPECT_EQ(Put("/api/v2/escalation-default", {{"policy_id", mine}}).status, 204);
  EXPECT_EQ(Get("/api/v2/escalation-default").Json()["policy_id"], mine);
  EXPECT_EQ(Put("/api/v2/groups/" + group + "/escalation-policy", {{"policy_id", mine}}).status, 204);
  EXPECT_EQ(Text("SELECT escalation_policy_id::text FROM device_groups WHERE id = $1", group), mine);

  const std::string not_owned = R"({"error":"policy_id does not belong to this tenant"})";
  for (const json& id : {json(theirs), json(""), json("nope"), json(NewUUID())}) {
    auto d = Put("/api/v2/escalation-default", {{"policy_id", id}});
    EXPECT_EQ(d.status, 400) << id;
    EXPECT_EQ(d.body, not_owned) << id;
    auto g = Put("/api/v2/groups/" + group + "/escalation-policy", {{"policy_id", id}});
    EXPECT_EQ(g.status, 400) << id;
    EXPECT_EQ(g.body, not_owned) << id;
  }
  EXPECT_EQ(Put("/api/v2/escalation-default", {{"policy_id", 5}}).status, 400);
  EXPECT_EQ(Get("/api/v2/escalation-default").Json()["policy_id"], mine) << "refusals change nothing";

  for (const std::string& g : {their_group, NewUUID()}) {
    auto a = Put("/api/v2/groups/" + g + "/escalation-policy", {{"policy_id", mine}});
    EXPECT_EQ(a.status, 404) << a.body;
    EXPECT_EQ(a.Json()["error"], "group not found");
  }
  EXPECT_EQ(Text("SELECT COALESCE(escalation_policy_id::text, '') FROM device_groups WHERE id = $1", their_group),
            "");

  // Deleting the policy clears the group's and the default; null detaches.
  EXPECT_EQ(Do(bhttp::verb::delete_, "/api/v2/escalation-policies/" + mine).status, 204);
  EXPECT_EQ(Get("/api/v2/escalation-default").body, R"({"policy_id":null})");
  EXPECT_EQ(Text("SELECT COALESCE(escalation_policy_id::text, '') FROM device_groups WHERE id = $1", group), "");
  EXPECT_EQ(Put("/api/v2/escalation-default", {{"policy_id", theirs}}, token_b_).status, 204);
  EXPECT_EQ(Put("/api/v2/escalation-default", {{"policy_id", nullptr}}, token_b_).status, 204);
  EXPECT_EQ(Get("/api/v2/escalation-default", token_b_).body, R"({"policy_id":null})");
}

// The scheduler runs inside the server as a task of its alert engine: a
// policy set through the routes pages at the first tick, and an alert
// acknowledged through the routes escalates no further.
class EscalationInServerTest : public InventoryTest {
 protected:
  ServerOptions Options() override {
    auto opts = InventoryTest::Options();
    opts.alerts.loop = &loop_;
    opts.alerts.poll = [] { return std::chrono::nanoseconds(30s); };
    opts.escalation.poll = [] { return std::chrono::nanoseconds(30s); };
    opts.escalation.now = [this] { return Time::FromUnixNano(now_.load()); };
    return opts;
  }
  void Tick(std::chrono::nanoseconds later) {
    now_ += later.count();
    loop_.Advance(30s);
    loop_.Sync();
    server_->delivery_tasks()->WaitIdle();
  }
  bc::testing::ManualLoop loop_;
  std::atomic<int64_t> now_{ParseRFC3339("2024-05-01T12:00:00Z")->UnixNano()};
  bc::testing::Receiver rx_;
};

TEST_F(EscalationInServerTest, PagesAlongThePolicyUntilAcknowledged) {
  loop_.Sync();  // the first tick ran at the server's start, with nothing open
  const auto admin = Bearer(tenant_a_, "admin");
  auto channel = db::NotificationChannelCreate(*db_, ctx_, tenant_a_, "webhook",
                                               RawJson{json{{"url", rx_.URL("/page")}}.dump()}, true, {});
  ASSERT_TRUE(channel);
  json steps = json::array({{{"after_minutes", 0}, {"channel_ids", {*channel}}},
                            {{"after_minutes", 10}, {"channel_ids", {*channel}}}});
  auto made = Call("POST", "/api/v2/escalation-policies", admin, json{{"name", "p"}, {"steps", steps}}.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  ASSERT_EQ(Call("PUT", "/api/v2/escalation-default", admin, json{{"policy_id", made.json()["id"]}}.dump()).status,
            204);
  const std::string alert = Text(
      "INSERT INTO alerts (tenant_id, status, severity, message, triggered_at) "
      "VALUES ($1, 'active', 'critical', 'disk full', $2) RETURNING id::text",
      tenant_a_, Time::FromUnixNano(now_.load()));

  Tick(30s);
  ASSERT_EQ(rx_.Requests().size(), 1u);
  EXPECT_EQ(rx_.Json(0)["message"], "[ESCALATION step 1] disk full");
  auto list = Call("GET", "/api/v2/alerts", admin).json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["escalation_level"], 1);

  const std::string user =
      Text("INSERT INTO users (tenant_id, username) VALUES ($1, 'op') RETURNING id::text", tenant_a_);
  auto token = GenerateToken(user, tenant_a_, "operator", std::chrono::seconds(600), testing::kJWTSecret);
  ASSERT_TRUE(token);
  auto ack = Call("POST", "/api/v2/alerts/" + alert + "/ack", {{"Authorization", "Bearer " + *token}});
  ASSERT_EQ(ack.status, 204) << ack.body;
  Tick(15min);
  Tick(30s);
  EXPECT_EQ(rx_.Requests().size(), 1u) << "no step after the acknowledgement";
}

}  // namespace
}  // namespace bc::control
