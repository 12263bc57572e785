// Gates, scope and destinations of the channel fan-out, and the checks of
// channel input.
#include "notify/gate.h"

#include <gtest/gtest.h>

#include "notify/channel_config.h"
#include "notify/severity.h"

namespace bc::notify {
namespace {

Time At(const char* rfc3339) { return *ParseRFC3339(rfc3339); }

TEST(Severity, OneRankingForEveryGate) {
  struct Case {
    const char* s;
    int rank;
  } cases[] = {{"info", 1}, {"warn", 2}, {"warning", 2}, {"error", 3}, {"critical", 3},
               {"", 2},     {"Critical", 2}, {"bogus", 2}};
  for (const auto& c : cases) EXPECT_EQ(SeverityRank(c.s), c.rank) << c.s;
  EXPECT_TRUE(SeverityAtLeast("critical", "error"));
  EXPECT_FALSE(SeverityAtLeast("info", ""));  // an empty minimum ranks as a warning
  EXPECT_TRUE(SeverityAtLeast("warning", "warn"));
}

TEST(QuietHours, ParseHHMM) {
  struct Case {
    const char* in;
    int want;  // -1: error
  } cases[] = {{"7:05", 425},  {"23:59", 1439}, {"08:30:00", 510}, {" 9: 15", 555}, {"00:00", 0},
               {"24:00", -1},  {"12:60", -1},   {"", -1},          {"noon", -1},    {"7", -1}};
  for (const auto& c : cases) {
    auto got = ParseHHMM(c.in);
    if (c.want < 0) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Message(), std::string("invalid HH:MM \"") + c.in + "\"");
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(QuietHours, WindowsInTheirZone) {
  struct Case {
    const char* at;
    const char* start;
    const char* end;
    const char* zone;
    bool want;
  } cases[] = {
      {"2024-05-01T23:30:00Z", "22:00", "06:00", "", true},  // across midnight
      {"2024-05-01T05:59:00Z", "22:00", "06:00", "UTC", true},
      {"2024-05-01T06:00:00Z", "22:00", "06:00", "UTC", false},
      {"2024-05-01T21:59:00Z", "22:00", "06:00", "UTC", false},
      {"2024-05-01T16:59:00Z", "09:00", "17:00", "UTC", true},
      {"2024-05-01T17:00:00Z", "09:00", "17:00", "UTC", false},
      {"2024-05-01T09:00:00Z", "09:00", "09:00", "UTC", false},  // empty window
      {"2024-05-01T20:30:00Z", "22:00", "06:00", "Europe/Berlin", true},   // 22:30 in summer
      {"2024-01-15T20:30:00Z", "22:00", "06:00", "Europe/Berlin", false},  // 21:30 in winter
      // The spring change (2024-03-31, 01:00 UTC): the same UTC time of day
      // is 05:30 the day before and 06:30 after it.
      {"2024-03-30T04:30:00Z", "22:00", "06:00", "Europe/Berlin", true},
      {"2024-03-31T04:30:00Z", "22:00", "06:00", "Europe/Berlin", false},
      {"2024-03-31T03:30:00Z", "22:00", "06:00", "Europe/Berlin", true},  // 05:30 summer time
      {"2024-05-01T20:30:00Z", "22:00", "06:00", "Mars/Base", false},      // unknown zone: UTC
      {"2024-05-01T20:30:00Z", "22:00", "06:00", "../../etc/localtime", false},
      {"2024-07-01T03:30:00Z", "22:00", "06:00", "America/New_York", true},  // 23:30 the day before
      {"2024-05-01T23:30:00Z", "22:00", "", "UTC", false},
      {"2024-05-01T23:30:00Z", "22:00", "6pm", "UTC", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InQuietWindow(At(c.at), c.start, c.end, c.zone), c.want)
        << c.at << " " << c.start << "-" << c.end << " " << c.zone;
  }
}

TEST(Gate, ReasonsAndTheirExceptions) {
  const Time night = At("2024-05-01T23:00:00Z");
  const char* quiet = R"({"quiet_hours_start":"22:00","quiet_hours_end":"06:00"})";
  struct Case {
    const char* config;
    const char* severity;
    bool escalation;
    const char* want;
  } cases[] = {
      {R"({"min_severity":"error"})", "warning", false, "below min severity"},
      {R"({"min_severity":"error"})", "critical", false, ""},
      {R"({"min_severity":"error"})", "warning", true, "below min severity"},  // escalations too
      {quiet, "critical", false, "quiet hours"},
      {quiet, "critical", true, ""},  // an escalation step is sent in quiet hours
      {R"({"min_severity":"info"})", "info", false, ""},
      {R"({"min_severity":"error","smtp_port":587})", "info", false, ""},  // undecodable: never gated
      {"{}", "info", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NotificationGateReason(c.config, c.severity, night, c.escalation), c.want)
        << c.config << " " << c.severity << " " << c.escalation;
  }
}

TEST(Gate, GroupScope) {
  const std::set<std::string> chain{"leaf", "mid", "root"};
  struct Case {
    std::vector<std::string> groups;
    std::set<std::string> chain;
    bool escalation;
    bool want;
  } cases[] = {
      {{}, chain, false, true},               // unscoped
      {{"root"}, chain, false, true},         // an ancestor of the device's group
      {{"sibling"}, chain, false, false},
      {{"sibling", "mid"}, chain, false, true},
      {{"root"}, {}, false, false},           // a device without a group
      {{}, {}, false, true},
      {{"sibling"}, chain, true, true},       // an escalation step reaches its channels
  };
  for (const auto& c : cases) EXPECT_EQ(ChannelMatchesGroupChain(c.groups, c.chain, c.escalation), c.want);
}

TEST(Gate, Destinations) {
  struct Case {
    const char* type;
    const char* config;
    const char* want;
  } cases[] = {
      {"email", R"({"smtp_to":"a@x, b@x","smtp_port":587})", "a@x, b@x"},
      {"slack", R"({"webhook_url":"https://hooks.slack.com/services/T/B/tok"})", "hooks.slack.com"},
      {"teams", R"({"webhook_url":"http://10.0.0.1:8080/x?y=z"})", "10.0.0.1:8080"},
      {"discord", R"({"webhook_url":"discord.example/api/webhooks/tok"})", "discord.example"},
      {"webhook", R"({"url":""})", ""},
      {"opsgenie", "{}", "Opsgenie us"},
      {"opsgenie", R"({"region":"eu"})", "Opsgenie eu"},
      {"pagerduty", "{}", "PagerDuty"},
      {"sms", "{}", "sms"},
      {"slack", "not json", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ChannelDestination(c.type, c.config), c.want) << c.type << c.config;
}

TEST(ChannelInput, BadInputIsRefusedWithAClearMessage) {
  struct Case {
    const char* kind;
    const char* config;
    const char* want;  // "" accepted
  } cases[] = {
      {"slack", R"({"webhook_url":"https://hooks.slack.com/services/T/B/x","min_severity":"error"})", ""},
      {"slack", R"({})", ""},  // required members are checked when sending
      {"slack", R"({"webhook_url":"https://hooks.slack.com/********"})", ""},  // a masked value sent back
      {"Slack", "{}",
       "unknown channel type \"Slack\": must be one of email, slack, teams, discord, pagerduty, opsgenie, webhook"},
      {"slack", "null", "config: the configuration is null, not an object of texts"},
      {"email", R"({"smtp_port":587})", "config: member \"smtp_port\" is a number, not a text"},
      {"webhook", R"({"url":"file:///etc/passwd"})", "config: url must be an http or https address"},
      {"webhook", R"({"url":"gopher://x"})", "config: url must be an http or https address"},
      {"teams", R"({"webhook_url":"https://u:p@outlook.example/x"})", "config: webhook_url must not carry credentials"},
      {"email", "{\"smtp_to\":\"ops@x\\r\\nBcc: all@x\"}",
       "config: smtp_to must not hold line breaks or other control characters"},
      {"email", "{\"smtp_from\":\"a@x\\n\"}", "config: smtp_from must not hold line breaks or other control characters"},
      {"opsgenie", "{\"api_key\":\"k\\r\\nX-Evil: 1\"}", "config: api_key must not hold line breaks or other control characters"},
      {"slack", R"({"quiet_tz":"America/New_York"})", ""},
      {"slack", R"({"quiet_tz":""})", ""},
      {"slack", R"({"quiet_tz":"Mars/Olympus_Mons"})", "config: quiet_tz: unknown time zone \"Mars/Olympus_Mons\""},
  };
  for (const auto& c : cases) {
    auto st = ValidateChannelInput(c.kind, c.config);
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(st) << c.config << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.config;
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
}

TEST(ChannelInput, StripHeader) {
  EXPECT_EQ(StripHeader("a\r\nBcc: x"), "aBcc: x");
  EXPECT_EQ(StripHeader(std::string("t\tab\x7f\x01z", 7)), "tabz");
  EXPECT_EQ(StripHeader("Grüße ✓"), "Grüße ✓");
}

}  // namespace
}  // namespace bc::notify
