// The webhook endpoint routes through the real route table and store: the
// secret shown once, the update rules, the tenant boundary, and the test
// delivery with its notification log row.
#include "control/testing/api_fixture.h"
#include "testing/receiver.h"
#include "webhooks/testing/signature.h"

namespace bc::control::testing {

namespace bhttp = boost::beast::http;

namespace {

using nlohmann::json;
using bc::testing::Receiver;
using webhooks::testing::CheckSignature;
using webhooks::testing::Signature;

class WebhookRoutesTest : public APITest {
 protected:
  Answer Post(const std::string& path, const json& body, const std::string& token = "") {
    return Do(bhttp::verb::post, path, body.dump(), token);
  }
  Answer Put(const std::string& path, const json& body) { return Do(bhttp::verb::put, path, body.dump()); }
  json Endpoint(const std::string& id) { return Get("/api/v2/webhooks/" + id).Json(); }
  std::string Make(const json& body) {
    auto a = Post("/api/v2/webhooks", body);
    EXPECT_EQ(a.status, 201) << a.body;
    return a.Json().value("id", "");
  }
};

TEST_F(WebhookRoutesTest, SecretIsShownOnceAtCreation) {
  auto a = Post("/api/v2/webhooks", {{"url", "https://hooks.example.com/in"}});
  ASSERT_EQ(a.status, 201) << a.body;
  json plain = a.Json();
  EXPECT_EQ(plain["events"], json({"alert.triggered", "alert.resolved"}));
  EXPECT_EQ(plain["active"], true);
  EXPECT_EQ(plain["secret"], "");
  EXPECT_EQ(plain["tenant_id"], tenant_a_);

  a = Post("/api/v2/webhooks", {{"url", "https://hooks.example.com/signed"}, {"secret", "s3cret"}, {"events", json::array()}});
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string id = a.Json()["id"];
  EXPECT_EQ(a.Json()["secret"], "s3cret");
  EXPECT_EQ(a.Json()["events"], json({"alert.triggered", "alert.resolved"}));  // empty: both

  EXPECT_EQ(Endpoint(id)["secret"], "********");
  auto list = Get("/api/v2/webhooks").Json();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], id);  // newest first
  EXPECT_EQ(list[0]["secret"], "********");
  EXPECT_EQ(list[1]["secret"], "");
  EXPECT_EQ(Get("/api/v2/webhooks", Token(tenant_b_)).body, "[]");
}

TEST_F(WebhookRoutesTest, BadAddressesAreRefusedAndNothingIsStored) {
  struct Case {
    json body;
    std::string want;
  } cases[] = {
      {{{"url", ""}}, ""},  // the binder's text
      {json::object(), ""},
      {{{"url", "ftp://files.example.com/x"}}, "url must be an absolute http or https URL"},
      {{{"url", "file:///etc/passwd"}}, "url must be an absolute http or https URL"},
      {{{"url", "https://admin:pw@hooks.example.com/"}}, "url must not carry credentials"},
      {{{"url", "https://hooks.example.com/"}, {"events", "alert.triggered"}}, ""},
  };
  for (const auto& c : cases) {
    auto a = Post("/api/v2/webhooks", c.body);
    EXPECT_EQ(a.status, 400) << c.body.dump() << " " << a.body;
    if (!c.want.empty()) {
      EXPECT_EQ(a.Json()["error"], c.want) << c.body.dump();
    }
  }
  auto id = Make({{"url", "https://hooks.example.com/"}});
  EXPECT_EQ(Put("/api/v2/webhooks/" + id, {{"url", "gopher://x"}}).status, 400);
  EXPECT_EQ(Endpoint(id)["url"], "https://hooks.example.com/");
  EXPECT_EQ(Count("SELECT count(*) FROM webhook_endpoints"), 1);
}

TEST_F(WebhookRoutesTest, UpdateRules) {
  auto id = Make({{"url", "https://a.example/"}, {"secret", "first"}});

  EXPECT_EQ(Put("/api/v2/webhooks/" + id, {{"active", false}}).status, 204);
  EXPECT_EQ(Endpoint(id)["active"], false);
  EXPECT_EQ(Put("/api/v2/webhooks/" + id, {{"url", "https://b.example/"}}).status, 204);
  json e = Endpoint(id);
  EXPECT_EQ(e["active"], true);  // an update without `active` activates
  EXPECT_EQ(e["url"], "https://b.example/");
  EXPECT_EQ(Put("/api/v2/webhooks/" + id, {{"secret", ""}, {"events", json::array()}}).status, 204);
  e = Endpoint(id);
  EXPECT_EQ(e["secret"], "********");  // kept
  EXPECT_EQ(e["events"], json::array());

  EXPECT_EQ(Do(bhttp::verb::delete_, "/api/v2/webhooks/" + id).status, 204);
  EXPECT_EQ(Get("/api/v2/webhooks/" + id).status, 404);
}

// An id that names none of the caller's endpoints gets one answer on every
// route that takes an id, whether no endpoint has it, another tenant's has
// it or it is no id at all: nothing tells which ids exist elsewhere, and
// nothing changes.
TEST_F(WebhookRoutesTest, ForeignAndUnknownIdsAreOneNotFound) {
  Receiver hook;
  const std::string id = Make({{"url", hook.URL("/")}, {"secret", "first"}});
  const std::string b_id = Make({{"url", hook.URL("/b")}});
  const auto b = Token(tenant_b_);
  // Tenant B's copy of its own endpoint: B's routes must not find A's.
  auto b_made = Post("/api/v2/webhooks", {{"url", hook.URL("/b2")}}, b);
  ASSERT_EQ(b_made.status, 201) << b_made.body;
  auto rows = [&] {
    return Text("SELECT string_agg(w::text, ',' ORDER BY id) FROM webhook_endpoints w");
  };
  const std::string before = rows();

  struct Route {
    bhttp::verb method;
    std::string suffix, body;
  } routes[] = {
      {bhttp::verb::get, "", ""},
      {bhttp::verb::put, "", R"({"url":"https://evil.example/","secret":"x","events":["x"],"active":true})"},
      {bhttp::verb::delete_, "", ""},
      {bhttp::verb::post, "/test", ""},
  };
  struct Id {
    std::string name, id, token;
  } ids[] = {
      {"unknown id", NewUUID(), ""},
      {"another tenant's id", id, b},
      {"another tenant's id, seen from A", b_made.Json().value("id", ""), ""},
      {"no id at all", "not-an-id", ""},
  };
  for (const auto& r : routes) {
    for (const auto& i : ids) {
      SCOPED_TRACE(std::string(bhttp::to_string(r.method)) + r.suffix + ", " + i.name);
      auto got = Do(r.method, "/api/v2/webhooks/" + i.id + r.suffix, r.body, i.token);
      EXPECT_EQ(got.status, 404) << got.body;
      EXPECT_EQ(got.body, R"({"error":"webhook endpoint not found"})");
    }
  }
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(hook.Requests().size(), 0u) << "no test delivery went out";
  EXPECT_EQ(Count("SELECT count(*) FROM notification_log"), 0);
  EXPECT_EQ(Endpoint(b_id)["url"], hook.URL("/b"));
}

// The database's own texts never reach the client; the store's do.
TEST_F(WebhookRoutesTest, DatabaseFailuresAreGeneric) {
  const std::string id = Make({{"url", "https://a.example/"}});
  // A token whose tenant is no UUID gets past the guard but fails in the
  // database.
  const auto odd = Token("not-a-tenant");
  const std::string generic = R"({"error":"internal server error"})";
  EXPECT_EQ(Get("/api/v2/webhooks", odd).body, generic);
  EXPECT_EQ(Post("/api/v2/webhooks", {{"url", "https://b.example/"}}, odd).body, generic);
  EXPECT_EQ(Do(bhttp::verb::put, "/api/v2/webhooks/" + id, R"({"active":false})", odd).body, generic);
  EXPECT_EQ(Do(bhttp::verb::delete_, "/api/v2/webhooks/" + id, "", odd).body, generic);
  EXPECT_EQ(Get("/api/v2/webhooks/" + id, odd).body, generic);
  EXPECT_EQ(Do(bhttp::verb::post, "/api/v2/webhooks/" + id + "/test", "", odd).body, generic);
  EXPECT_EQ(Endpoint(id)["active"], true);
}

TEST_F(WebhookRoutesTest, TestDeliveryIsSignedAndLogged) {
  Receiver ok, refusing;
  refusing.Route("/", {401});
  auto signed_id = Make({{"url", ok.URL("/hook/tok-1")}, {"secret", "shh"}, {"events", {"something.else"}}});
  ASSERT_EQ(Put("/api/v2/webhooks/" + signed_id, {{"active", false}}).status, 204);  // tested all the same
  auto unsigned_id = Make({{"url", refusing.URL("/hook/tok-2")}});

  auto a = Do(bhttp::verb::post, "/api/v2/webhooks/" + signed_id + "/test");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Json(), json({{"status", "sent"}}));
  ASSERT_EQ(ok.Requests().size(), 1u);
  EXPECT_EQ(CheckSignature(ok.Requests()[0], "shh"), Signature::kValid);
  EXPECT_EQ(ok.Json(0)["event"], "test");
  EXPECT_EQ(ok.Json(0)["message"], "This is a test webhook from Brindlecot");

  a = Do(bhttp::verb::post, "/api/v2/webhooks/" + unsigned_id + "/test");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.Json()["error"], "endpoint returned HTTP 401");
  ASSERT_EQ(refusing.Requests().size(), 1u);  // one attempt only
  EXPECT_EQ(CheckSignature(refusing.Requests()[0], ""), Signature::kAbsent);

  auto rows = Sql("SELECT channel_type, destination, status, COALESCE(error_message, ''), alert_id IS NULL "
                  "FROM notification_log WHERE tenant_id = $1::uuid ORDER BY sent_at, status",
                  tenant_a_);
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(rows.Value(0, 0), "webhook");
  EXPECT_EQ(rows.Value(0, 1), "127.0.0.1:" + std::to_string(ok.port()));
  EXPECT_EQ(rows.Value(0, 2), "delivered");
  EXPECT_EQ(rows.Value(0, 4), "t");
  EXPECT_EQ(rows.Value(1, 1), "127.0.0.1:" + std::to_string(refusing.port()));
  EXPECT_EQ(rows.Value(1, 2), "failed");
  EXPECT_EQ(rows.Value(1, 3), "endpoint returned HTTP 401");
}

}  // namespace
}  // namespace bc::control::testing
