// The dispatch table by channel type against local receivers: the exact
// JSON, path and headers of each kind, the errors before any request, the
// status errors, and the recovery form of each kind.
#include <gtest/gtest.h>

#include "notify/dispatch.h"
#include "notify/senders/builtin.h"
#include "testing/receiver.h"

namespace bc::notify {
namespace {

using nlohmann::json;
using testing::Receiver;

const Time kNow = *ParseRFC3339("2024-05-01T12:00:00.750Z");
const Time kTriggered = *ParseRFC3339("2024-05-01T11:58:30.25+02:00");

class SendersTest : public ::testing::Test {
 protected:
  SendersTest() {
    SenderEnv env;
    env.http = std::make_shared<HttpPoster>();
    env.services.pagerduty = rx_.URL("/pd");
    env.services.opsgenie_us = rx_.URL("/us");
    env.services.opsgenie_eu = rx_.URL("/eu");
    env.now = [] { return kNow; };
    notifier_ = std::make_unique<Notifier>(senders::BuiltinSenders(env));
  }
  // A configuration with "@" standing for the receiver's address.
  std::string Config(json cfg) {
    for (auto& [k, v] : cfg.items())
      if (v.is_string() && v.get<std::string>().starts_with("@")) v = rx_.URL(v.get<std::string>().substr(1));
    return cfg.dump();
  }
  Status Send(const std::string& kind, const json& cfg, const std::string& severity, const std::string& message,
              const AlertMeta& meta = {}) {
    return notifier_->Dispatch(Context::Background(), kind, Config(cfg), Notification{severity, message, meta});
  }

  Receiver rx_;
  std::unique_ptr<Notifier> notifier_;
};

const AlertMeta kMeta{"a1", "web-1", "10.0.0.5", "ping", "active", kTriggered};

TEST_F(SendersTest, EachKindPostsItsDocument) {
  struct Case {
    const char* name;
    const char* kind;
    json config;
    const char* severity;
    const char* message;
    AlertMeta meta;
    const char* path;
    json want;
    const char* authorization;
  } cases[] = {
      {"slack", "slack", {{"webhook_url", "@/slack/T0/B0/tok"}}, "critical", "disk full", kMeta,
       "/slack/T0/B0/tok", {{"text", "[Brindlecot Alert] critical: disk full"}}, ""},
      {"webhook with alert", "webhook", {{"url", "@/hook?x=1"}, {"method", "PUT"}}, "warning", "slow", kMeta,
       "/hook?x=1",
       {{"type", "brindlecot_alert"}, {"severity", "warning"}, {"message", "slow"}, {"alert_id", "a1"},
        {"device_name", "web-1"}, {"device_address", "10.0.0.5"}, {"sensor_name", "ping"},
        {"status", "active"}, {"timestamp", "2024-05-01T09:58:30Z"}},
       ""},
      {"webhook from a test", "webhook", {{"url", "@/hook"}}, "info", "Brindlecot test notification", {},
       "/hook", {{"type", "brindlecot_alert"}, {"severity", "info"}, {"message", "Brindlecot test notification"}},
       ""},
      {"pagerduty", "pagerduty", {{"routing_key", "rk1"}}, "critical", "db down", kMeta, "/pd/v2/enqueue",
       {{"routing_key", "rk1"}, {"event_action", "trigger"}, {"dedup_key", "a1"},
        {"payload", {{"summary", "db down"}, {"severity", "critical"}, {"source", "brindlecot"}}}},
       ""},
      {"pagerduty from a test", "pagerduty", {{"routing_key", "rk1"}}, "warn", "t", {}, "/pd/v2/enqueue",
       {{"routing_key", "rk1"}, {"event_action", "trigger"},
        {"payload", {{"summary", "t"}, {"severity", "warning"}, {"source", "brindlecot"}}}},
       ""},
      {"opsgenie us, derived alias", "opsgenie", {{"api_key", "gk"}, {"team", "ops"}}, "warning",
       "Web-1 / HTTP: value=5 gt threshold=3", kMeta, "/us/v2/alerts",
       {{"message", "Web-1 / HTTP: value=5 gt threshold=3"},
        {"description", "Web-1 / HTTP: value=5 gt threshold=3"},
        {"alias", "brindlecot-web-1-/-http:-value=5-gt-threshold=3"},
        {"priority", "P3"},
        {"source", "brindlecot"},
        {"tags", {"brindlecot", "warning"}},
        {"details", {{"severity", "warning"}}},
        {"responders", {{{"type", "team"}, {"name", "ops"}}}}},
       "GenieKey gk"},
      {"opsgenie eu, configured", "opsgenie",
       {{"api_key", "gk"}, {"region", "EU"}, {"alias", "My Alias"}, {"priority", "P2"}, {"source", "lab"}},
       "critical", "x", kMeta, "/eu/v2/alerts",
       {{"message", "x"}, {"description", "x"}, {"alias", "My Alias"}, {"priority", "P2"}, {"source", "lab"},
        {"tags", {"brindlecot", "critical"}}, {"details", {{"severity", "critical"}}}},
       "GenieKey gk"},
      {"teams, full card", "teams",
       {{"webhook_url", "@/teams"}, {"device", "web-1"}, {"sensor", "HTTP"}, {"actual", "503"},
        {"brindlecot_url", "https://mon.example.com/alerts/a1"}},
       "critical", "HTTP check failed", kMeta, "/teams",
       {{"type", "message"},
        {"attachments",
         {{{"contentType", "application/vnd.microsoft.card.adaptive"},
           {"contentUrl", nullptr},
           {"content",
            {{"$schema", "http://adaptivecards.io/schemas/adaptive-card.json"},
             {"type", "AdaptiveCard"},
             {"version", "1.4"},
             {"accentColor", "#E74C3C"},
             {"body",
              {{{"type", "Container"},
                {"style", "attention"},
                {"bleed", true},
                {"items",
                 {{{"type", "TextBlock"}, {"text", "web-1"}, {"weight", "Bolder"}, {"size", "Large"}, {"wrap", true}},
                  {{"type", "TextBlock"}, {"text", "HTTP check failed"}, {"wrap", true}, {"spacing", "Small"}}}}},
               {{"type", "FactSet"},
                {"facts",
                 {{{"title", "Sensor"}, {"value", "HTTP"}},
                  {{"title", "Severity"}, {"value", "CRITICAL"}},
                  {{"title", "Triggered"}, {"value", "2024-05-01T12:00:00Z"}},
                  {{"title", "Actual"}, {"value", "503"}}}}}}},
             {"actions",
              {{{"type", "Action.OpenUrl"}, {"title", "View in Brindlecot"},
                {"url", "https://mon.example.com/alerts/a1"}}}}}}}}}},
       ""},
      {"discord", "discord",
       {{"webhook_url", "@/discord"}, {"device", "web-1"}, {"sensor", "ping"}, {"threshold", "100"}},
       "error", "ping lost", kMeta, "/discord",
       {{"content", "**[ERROR]** web-1"},
        {"embeds",
         {{{"title", "web-1"},
           {"description", "ping lost"},
           {"color", 15158332},
           {"fields",
            {{{"name", "Severity"}, {"value", "ERROR"}, {"inline", true}},
             {{"name", "Sensor"}, {"value", "ping"}, {"inline", true}},
             {{"name", "Threshold"}, {"value", "100"}, {"inline", true}}}},
           {"timestamp", "2024-05-01T12:00:00Z"},
           {"footer", {{"text", "Brindlecot"}}}}}}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = rx_.Requests().size();
    auto st = Send(c.kind, c.config, c.severity, c.message, c.meta);
    ASSERT_TRUE(st) << st.error().Message();
    auto reqs = rx_.Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const auto& r = reqs.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, c.path);
    EXPECT_EQ(r.Header("content-type"), "application/json");
    EXPECT_EQ(r.Header("authorization"), c.authorization);
    EXPECT_EQ(json::parse(r.body), c.want);
  }
}

// The severity rows as the services show them, through the Teams and
// Discord documents and the Opsgenie priority.
TEST_F(SendersTest, SeverityMappings) {
  struct Case {
    const char* severity;
    const char* color;
    int discord;
    const char* style;
    const char* priority;
  } cases[] = {
      {"info", "#2ECC71", 3066993, "good", "P5"},         {"warn", "#E67E22", 15105570, "warning", "P3"},
      {"warning", "#E67E22", 15105570, "warning", "P3"},  {"error", "#E74C3C", 15158332, "attention", "P1"},
      {"critical", "#E74C3C", 15158332, "attention", "P1"}, {"resolved", "#2ECC71", 3066993, "good", "P3"},
      {"Warning", "#3498DB", 3447003, "emphasis", "P3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.severity);
    size_t i = rx_.Requests().size();
    ASSERT_TRUE(Send("teams", {{"webhook_url", "@/t"}}, c.severity, "m"));
    ASSERT_TRUE(Send("discord", {{"webhook_url", "@/d"}}, c.severity, "m"));
    ASSERT_TRUE(Send("opsgenie", {{"api_key", "k"}}, c.severity, "m"));
    auto card = rx_.Json(i)["attachments"][0]["content"];
    EXPECT_EQ(card["accentColor"], c.color);
    EXPECT_EQ(card["body"][0]["style"], c.style);
    EXPECT_EQ(card["body"][0]["items"][0]["text"], "Brindlecot alert");  // no device configured
    EXPECT_EQ(card["actions"][0]["url"], "/alerts");
    EXPECT_EQ(rx_.Json(i + 1)["embeds"][0]["color"], c.discord);
    EXPECT_EQ(rx_.Json(i + 2)["priority"], c.priority);
  }
}

TEST_F(SendersTest, OpsgenieCutsTheMessageAndTheDerivedAlias) {
  std::string message(300, 'x');
  ASSERT_TRUE(Send("opsgenie", {{"api_key", "k"}}, "info", message));
  auto doc = rx_.Json(0);
  EXPECT_EQ(doc["message"].get<std::string>().size(), 130u);
  EXPECT_EQ(doc["description"], message);
  EXPECT_EQ(doc["alias"].get<std::string>().size(), 255u);
}

TEST_F(SendersTest, ErrorsBeforeAnyRequest) {
  struct Case {
    const char* kind;
    std::string config;
    const char* want;
  } cases[] = {
      {"slack", R"({"webhook_url":""})", "slack: missing webhook_url"},
      {"teams", "{}", "teams: missing webhook_url"},
      {"discord", "null", "discord: missing webhook_url"},
      {"pagerduty", "{}", "pagerduty: missing routing_key"},
      {"opsgenie", R"({"region":"eu"})", "opsgenie: missing api_key"},
      {"webhook", "{}", "webhook: missing url"},
      {"email", R"({"smtp_host":"mail","smtp_from":"a@b"})", "email: missing required smtp config fields"},
      {"email", R"({"smtp_host":"mail","smtp_from":"a@b","smtp_to":"c@d","smtp_port":587})",
       "invalid config: member \"smtp_port\" is a number, not a text"},
      {"Email", "{}", "unknown channel: Email"},
      {"sms", "[1]", "invalid config: the configuration is a list, not an object of texts"},
      {"slack", "{", "invalid config: not valid JSON"},
      {"webhook", R"({"url":"ftp://files.example.com/drop"})", "Post \"ftp://files.example.com\": unsupported protocol scheme \"ftp\""},
      {"webhook", R"({"url":"https://user:pw@example.com/hook/secret"})",
       "Post \"https://example.com\": URL with embedded credentials refused"},
  };
  for (const auto& c : cases) {
    auto st = notifier_->Dispatch(Context::Background(), c.kind, c.config, Notification{"info", "m", {}});
    ASSERT_FALSE(st) << c.kind << " " << c.config;
    EXPECT_EQ(st.error().Message(), c.want) << c.kind << " " << c.config;
  }
  // The recovery of an Opsgenie channel fails the same way.
  auto st = notifier_->DispatchResolve(Context::Background(), "opsgenie", "{}", Notification{"", "ok", {}}, "m");
  EXPECT_EQ(st.error().Message(), "opsgenie: missing api_key");
  EXPECT_TRUE(rx_.Requests().empty());
}

TEST_F(SendersTest, StatusErrorsNameTheService) {
  rx_.Route("/", Receiver::Reply{500});
  rx_.Route("/gone", Receiver::Reply{404});
  struct Case {
    const char* kind;
    json config;
    const char* want;
  } cases[] = {
      {"slack", {{"webhook_url", "@/gone"}}, "slack webhook returned 404"},
      {"teams", {{"webhook_url", "@/x"}}, "teams webhook returned 500"},
      {"discord", {{"webhook_url", "@/gone"}}, "discord webhook returned 404"},
      {"pagerduty", {{"routing_key", "k"}}, "pagerduty returned 500"},
      {"opsgenie", {{"api_key", "k"}}, "opsgenie returned 500"},
      {"webhook", {{"url", "@/gone"}}, "webhook returned 404"},
  };
  for (const auto& c : cases) {
    auto st = Send(c.kind, c.config, "info", "m");
    ASSERT_FALSE(st) << c.kind;
    EXPECT_EQ(st.error().Message(), c.want);
  }
}

TEST_F(SendersTest, RecoveryFormOfEachKind) {
  const std::string fired = "A/B%c?d E";
  auto resolve = [&](const char* kind, const json& cfg, const AlertMeta& meta) {
    return notifier_->DispatchResolve(Context::Background(), kind, Config(cfg),
                                      Notification{"", "web-1 / ping recovered", meta}, fired);
  };
  ASSERT_TRUE(resolve("slack", {{"webhook_url", "@/s"}}, kMeta));
  EXPECT_EQ(rx_.Json(0), json({{"text", "[Brindlecot Alert] info: web-1 / ping recovered"}}));

  // Opsgenie closes the alert under the alias it was opened with, escaped
  // as one path segment; no new alert is created.
  ASSERT_TRUE(resolve("opsgenie", {{"api_key", "gk"}}, kMeta));
  auto reqs = rx_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/us/v2/alerts/brindlecot-a%2Fb%25c%3Fd-e/close?identifierType=alias");
  EXPECT_EQ(reqs[1].Header("authorization"), "GenieKey gk");
  EXPECT_EQ(rx_.Json(1), json({{"source", "brindlecot"}, {"note", "web-1 / ping recovered"}}));

  // PagerDuty resolves the incident its trigger opened for this alert.
  ASSERT_TRUE(resolve("pagerduty", {{"routing_key", "rk"}}, kMeta));
  EXPECT_EQ(rx_.Json(2), json({{"routing_key", "rk"}, {"event_action", "resolve"}, {"dedup_key", "a1"}}));
  // Without an alert id there is no incident to name: an "info" trigger.
  ASSERT_TRUE(resolve("pagerduty", {{"routing_key", "rk"}}, {}));
  EXPECT_EQ(rx_.Json(3)["event_action"], "trigger");
  EXPECT_EQ(rx_.Json(3)["payload"]["severity"], "info");
}

}  // namespace
}  // namespace bc::notify
