// The notification channel, notification log and test alert routes through
// the real route table and store: what is stored and shown, bad input
// refused with nothing stored, the tenant boundary, the channel test with its
// log row, the log's filters, and the test alert with its limit.
#include "control/testing/api_fixture.h"
#include "db/notification_channels.h"
#include "testing/receiver.h"

namespace bc::control::testing {

namespace bhttp = boost::beast::http;

namespace {

using nlohmann::json;
using bc::testing::Receiver;

class NotificationRoutesTest : public APITest {
 protected:
  Answer Post(const std::string& path, const json& body, const std::string& token = "") {
    return Do(bhttp::verb::post, path, body.dump(), token);
  }
  Answer Put(const std::string& path, const json& body, const std::string& token = "") {
    return Do(bhttp::verb::put, path, body.dump(), token);
  }
  std::string Make(const json& body) {
    auto a = Post("/api/v2/notifications", body);
    EXPECT_EQ(a.status, 201) << a.body;
    return a.Json().value("id", "");
  }
  // The channel as delivery reads it, credentials opened.
  db::NotificationChannel Stored(const std::string& id) {
    auto ch = db::NotificationChannelGet(*db_, ctx_, tenant_a_, id);
    EXPECT_TRUE(ch) << ch.error().Message();
    return ch.value_or(db::NotificationChannel{});
  }
  std::string Group(const std::string& tenant, const std::string& name) {
    return Text("INSERT INTO device_groups (tenant_id, name) VALUES ($1::uuid, $2) RETURNING id::text", tenant,
                name);
  }
};

TEST_F(NotificationRoutesTest, ChannelsAreStoredListedMaskedAndChanged) {
  const std::string hook = "https://hooks.slack.com/services/T0/B0/secret-token";
  auto slack = Make({{"channel_type", "slack"}, {"config", {{"webhook_url", hook}}}});
  auto group = Group(tenant_a_, "core");
  auto email = Make({{"channel", "email"},
                     {"channel_type", "slack"},  // `channel` wins
                     {"config", {{"smtp_to", "ops@example.com"}, {"smtp_password", "pw"}}},
                     {"enabled", false},
                     {"group_ids", {group}}});

  auto list = Get("/api/v2/notifications").Json();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], email);  // newest first
  EXPECT_EQ(list[0]["channel_type"], "email");
  EXPECT_EQ(list[0]["enabled"], false);
  EXPECT_EQ(list[0]["group_ids"], json({group}));
  EXPECT_EQ(list[0]["config"], json({{"smtp_to", "ops@example.com"}, {"smtp_password", "********"}}));
  EXPECT_EQ(list[1]["channel_type"], "slack");
  EXPECT_EQ(list[1]["enabled"], true);  // by default
  EXPECT_EQ(list[1]["group_ids"], json::array());
  EXPECT_EQ(list[1]["tenant_id"], tenant_a_);
  EXPECT_EQ(list[1]["config"]["webhook_url"], "https://hooks.slack.com/********");
  EXPECT_EQ(Get("/api/v2/notifications", token_b_).body, "[]");

  // Only `enabled`: configuration and scope stay.
  EXPECT_EQ(Put("/api/v2/notifications/" + email, {{"enabled", true}}).status, 204);
  auto e = Stored(email);
  EXPECT_TRUE(e.enabled);
  EXPECT_EQ(e.group_ids, std::vector<std::string>{group});
  EXPECT_EQ(json::parse(e.config.bytes)["smtp_password"], "pw");
  // The form sends the masked credential back with a changed gate: kept.
  EXPECT_EQ(Put("/api/v2/notifications/" + slack,
                {{"config", {{"webhook_url", "https://hooks.slack.com/********"}, {"min_severity", "error"}}}})
                .status,
            204);
  EXPECT_EQ(json::parse(Stored(slack).config.bytes),
            json({{"webhook_url", hook}, {"min_severity", "error"}}));
  // An empty list removes the scope.
  EXPECT_EQ(Put("/api/v2/notifications/" + email, {{"group_ids", json::array()}}).status, 204);
  EXPECT_TRUE(Stored(email).group_ids.empty());

  // Another tenant's id: 204 and nothing changes.
  EXPECT_EQ(Put("/api/v2/notifications/" + slack, {{"enabled", false}}, token_b_).status, 204);
  EXPECT_EQ(Do(bhttp::verb::delete_, "/api/v2/notifications/" + slack, "", token_b_).status, 204);
  EXPECT_TRUE(Stored(slack).enabled);
  // A malformed id is the database's refusal.
  EXPECT_EQ(Put("/api/v2/notifications/not-a-uuid", {{"enabled", false}}).status, 500);

  EXPECT_EQ(Do(bhttp::verb::delete_, "/api/v2/notifications/" + slack).status, 204);
  EXPECT_EQ(Get("/api/v2/notifications").Json().size(), 1u);
}

TEST_F(NotificationRoutesTest, BadInputIsRefusedAndNothingStored) {
  auto other_group = Group(tenant_b_, "theirs");
  const json slack_cfg = {{"webhook_url", "https://hooks.slack.com/x"}};
  struct Case {
    json body;
    std::string want;  // "": the binder's text
  } cases[] = {
      {{{"channel", "slack"}}, ""},  // no config
      {{{"channel", "slack"}, {"config", nullptr}}, ""},
      {{{"channel", 7}, {"config", slack_cfg}}, ""},
      {{{"channel", "slack"}, {"config", slack_cfg}, {"enabled", "yes"}}, ""},
      {{{"channel", "slack"}, {"config", slack_cfg}, {"group_ids", "all"}}, ""},
      {{{"config", slack_cfg}}, "channel (or channel_type) is required"},
      {{{"channel", "sms"}, {"config", slack_cfg}},
       "unknown channel type \"sms\": must be one of email, slack, teams, discord, pagerduty, opsgenie, webhook"},
      {{{"channel", "slack"}, {"config", "https://hooks.slack.com/x"}},
       "config: the configuration is a text, not an object of texts"},
      {{{"channel", "email"}, {"config", {{"smtp_to", "a@x"}, {"smtp_port", 587}}}},
       "config: member \"smtp_port\" is a number, not a text"},
      {{{"channel", "webhook"}, {"config", {{"url", "ftp://files.example.com/in"}}}},
       "config: url must be an http or https address"},
      {{{"channel", "teams"}, {"config", {{"webhook_url", "https://u:p@outlook.example/x"}}}},
       "config: webhook_url must not carry credentials"},
      {{{"channel", "email"}, {"config", {{"smtp_to", "ops@x\r\nBcc: all@x"}}}},
       "config: smtp_to must not hold line breaks or other control characters"},
      {{{"channel", "slack"}, {"config", {{"quiet_tz", "Mars/Olympus_Mons"}}}},
       "config: quiet_tz: unknown time zone \"Mars/Olympus_Mons\""},
      {{{"channel", "slack"}, {"config", slack_cfg}, {"group_ids", {"nope"}}}, "invalid group id: nope"},
      {{{"channel", "slack"}, {"config", slack_cfg}, {"group_ids", {other_group}}},
       "group_id " + other_group + " does not belong to this tenant"},
  };
  for (const auto& c : cases) {
    auto a = Post("/api/v2/notifications", c.body);
    EXPECT_EQ(a.status, 400) << c.body.dump() << " " << a.body;
    if (!c.want.empty()) {
      EXPECT_EQ(a.Json()["error"], c.want) << c.body.dump();
    }
  }
  EXPECT_EQ(Count("SELECT count(*) FROM notification_configs"), 0);

  auto id = Make({{"channel", "webhook"}, {"config", {{"url", "https://in.example/hook"}}}});
  auto a = Put("/api/v2/notifications/" + id, {{"config", {{"url", "javascript:alert(1)"}}}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.Json()["error"], "config: url must be an http or https address");
  EXPECT_EQ(Put("/api/v2/notifications/" + id, {{"group_ids", {other_group}}}).status, 400);
  EXPECT_EQ(json::parse(Stored(id).config.bytes)["url"], "https://in.example/hook");

  // What the database refuses reaches the client as the generic text only.
  for (auto verb : {bhttp::verb::put, bhttp::verb::delete_}) {
    auto refused = Do(verb, "/api/v2/notifications/not-a-uuid", R"({"enabled":false})");
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body, R"({"error":"internal server error"})");
  }
}

TEST_F(NotificationRoutesTest, ChannelTestSendsWhateverTheGatesAndLogsTheOutcome) {
  Receiver rx;
  rx.Route("/down", {500});
  auto ok = Make({{"channel", "slack"},
                  {"enabled", false},
                  {"config", {{"webhook_url", rx.URL("/up/T/secret")}, {"min_severity", "critical"}}}});
  auto down = Make({{"channel", "slack"}, {"config", {{"webhook_url", rx.URL("/down/T/secret")}}}});

  auto a = Post("/api/v2/notifications/" + ok + "/test", json::object());
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Json(), json({{"status", "sent"}}));
  a = Post("/api/v2/notifications/" + down + "/test", json::object());
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.Json()["error"], "slack webhook returned 500");
  ASSERT_EQ(rx.Requests().size(), 2u);
  EXPECT_EQ(rx.Json(0)["text"].get<std::string>().find("Brindlecot test notification") != std::string::npos, true);

  auto log = Get("/api/v2/notification-log").Json();
  ASSERT_EQ(log.size(), 2u);
  const std::string host = "127.0.0.1:" + std::to_string(rx.port());
  EXPECT_EQ(log[0]["status"], "failed");
  EXPECT_EQ(log[0]["error_message"], "slack webhook returned 500");
  EXPECT_EQ(log[0]["destination"], host);  // the host only, never the secret path
  EXPECT_EQ(log[1]["status"], "delivered");
  EXPECT_FALSE(log[1].contains("error_message"));
  EXPECT_FALSE(log[1].contains("alert_id"));

  for (const auto& id : {NewUUID(), std::string("bad")}) {
    a = Post("/api/v2/notifications/" + id + "/test", json::object());
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.Json()["error"], "config not found");
  }
  EXPECT_EQ(Post("/api/v2/notifications/" + ok + "/test", json::object(), token_b_).status, 404);
}

TEST_F(NotificationRoutesTest, LogListFiltersNewestFirstWithinTheTenant) {
  auto alert = Text("INSERT INTO alerts (tenant_id, status, severity, message, triggered_at) "
                    "VALUES ($1::uuid, 'active', 'error', 'disk full', now()) RETURNING id::text",
                    tenant_a_);
  auto row = [&](const std::string& tenant, const std::string& type, const std::string& status, int minutes_ago,
                 const std::optional<std::string>& alert_id = std::nullopt) {
    Sql("INSERT INTO notification_log (tenant_id, alert_id, channel_type, status, sent_at) "
        "VALUES ($1::uuid, $2::uuid, $3, $4, now() - make_interval(mins => $5))",
        tenant, alert_id, type, status, minutes_ago);
  };
  row(tenant_a_, "email", "failed", 1, alert);
  row(tenant_a_, "email", "delivered", 2);
  row(tenant_a_, "slack", "failed", 3);
  row(tenant_a_, "email", "failed", 600);
  row(tenant_b_, "email", "failed", 1);
  Sql("INSERT INTO notification_log (channel_type, status) VALUES ('email', 'failed')");  // no tenant
  for (int i = 0; i < 5; ++i) row(tenant_a_, "teams", "delivered", 1000 + i);

  auto all = Get("/api/v2/notification-log").Json();
  ASSERT_EQ(all.size(), 9u);
  EXPECT_EQ(all[0]["alert_id"], alert);
  EXPECT_EQ(all[0]["alert_message"], "disk full");
  EXPECT_EQ(all[0]["severity"], "error");
  EXPECT_FALSE(all[1].contains("alert_id"));
  EXPECT_NE(all[0]["sent_at"].get<std::string>().find(' '), std::string::npos);  // the database's text

  auto failed_email = Get("/api/v2/notification-log?status=failed&channel=email").Json();
  ASSERT_EQ(failed_email.size(), 2u);
  EXPECT_EQ(failed_email[0]["alert_id"], alert);
  EXPECT_EQ(failed_email[1]["channel_type"], "email");

  const std::string since = FormatRFC3339(Time::FromUnixNano(Time::Now().UnixNano() - 3600LL * 1000000000));
  EXPECT_EQ(Get("/api/v2/notification-log?since=" + since).Json().size(), 3u);

  struct Case {
    std::string query;
    size_t want;
  } cases[] = {{"limit=2", 2}, {"limit=0", 9}, {"limit=-5", 9}, {"limit=many", 9}, {"limit=5000", 9},
               {"since=yesterday", 9}, {"channel=&status=", 9}, {"status=suppressed", 0}};
  for (const auto& c : cases) {
    auto a = Get("/api/v2/notification-log?" + c.query);
    EXPECT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(a.Json().size(), c.want) << c.query;
  }
  EXPECT_EQ(Get("/api/v2/notification-log", Token(tenant_b_, kRoleViewer)).Json().size(), 1u);
}

TEST_F(NotificationRoutesTest, TestAlertReportsEachChannelAndResolvesItsRow) {
  auto a = Post("/api/v2/test-alert", json::object());
  ASSERT_EQ(a.status, 200) << a.body;
  json r = a.Json();
  EXPECT_EQ(r["results"], json::array());
  EXPECT_EQ(r["channels"], 0);
  EXPECT_EQ(r["delivered"], 0);
  EXPECT_EQ(r["guidance"],
            "No notification channels configured yet — add an email, Slack, or other channel so a real alert has "
            "somewhere to go.");
  EXPECT_EQ(Text("SELECT status || ' ' || severity || ' ' || is_test || ' ' || (resolved_at IS NOT NULL) "
                 "FROM alerts WHERE id = $1::uuid",
                 r["alert_id"].get<std::string>()),
            "resolved warning true true");

  Receiver rx;
  rx.Route("/down", {502});
  Make({{"channel", "webhook"}, {"config", {{"url", rx.URL("/hook")}}}});
  Make({{"channel", "slack"},
        {"group_ids", {Group(tenant_a_, "scoped")}},  // scopes do not hold back a test
        {"config", {{"webhook_url", rx.URL("/down")}}}});
  Make({{"channel", "discord"}, {"config", {{"webhook_url", rx.URL("/quiet")}, {"min_severity", "error"}}}});

  a = Post("/api/v2/test-alert", {{"severity", "info"}});
  ASSERT_EQ(a.status, 200) << a.body;
  r = a.Json();
  EXPECT_EQ(r["channels"], 3);
  EXPECT_EQ(r["delivered"], 1);
  EXPECT_FALSE(r.contains("guidance"));
  EXPECT_EQ(r["results"], json::parse(R"([
    {"channel":"discord","delivered":false,"gated":true},
    {"channel":"slack","delivered":false,"gated":false,"error":"slack webhook returned 502"},
    {"channel":"webhook","delivered":true,"gated":false}])"));
  EXPECT_EQ(Count("SELECT count(*) FROM notification_log WHERE alert_id = $1::uuid AND "
                  "error_message = 'below min severity' AND status = 'suppressed'",
                  r["alert_id"].get<std::string>()),
            1);
}

TEST_F(NotificationRoutesTest, TestAlertSeverityAndLimit) {
  for (const char* bad : {"warn", "Critical"}) {
    auto a = Post("/api/v2/test-alert", {{"severity", bad}});
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.Json()["error"], "invalid severity — must be one of info, warning, error, critical");
  }
  auto deep = Do(bhttp::verb::post, "/api/v2/test-alert", std::string(100, '[') + std::string(100, ']'));
  EXPECT_EQ(deep.status, 400);
  EXPECT_EQ(deep.body, R"({"error":"invalid request body: JSON nested deeper than 64 levels"})");
  // Refusals did not count; an unreadable body tests with "warning".
  for (const char* body : {"", "not json", R"({"severity":"critical"})"}) {
    auto a = Do(bhttp::verb::post, "/api/v2/test-alert", body);
    EXPECT_EQ(a.status, 200) << body << " " << a.body;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM alerts WHERE severity = 'warning' AND is_test"), 2);

  // The fourth within a minute: 429 with the wait, over real HTTP for the header.
  http::Request req;
  req.msg.method(bhttp::verb::post);
  req.msg.target("/api/v2/test-alert");
  req.msg.set(bhttp::field::authorization, "Bearer " + token_a_);
  req.path = req.raw_path = "/api/v2/test-alert";
  req.remote_ip = "127.0.0.1";
  http::Response res;
  server_->router().Serve(req, res);
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(json::parse(res.body)["error"], "too many test alerts — try again shortly");
  auto retry = std::stoi(std::string(res.headers["Retry-After"]));
  EXPECT_GE(retry, 1);
  EXPECT_LE(retry, 61);
  EXPECT_EQ(Count("SELECT count(*) FROM alerts WHERE is_test AND tenant_id = $1::uuid", tenant_a_), 3);

  EXPECT_EQ(Post("/api/v2/test-alert", json::object(), token_b_).status, 200);  // per tenant
}

}  // namespace
}  // namespace bc::control::testing
