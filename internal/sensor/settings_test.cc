#include "sensor/settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "base/log.h"

namespace bc::sensorapp {
namespace {

using namespace std::chrono_literals;

Env EnvOf(std::map<std::string, std::string> m) {
  return [m = std::move(m)](const char* name) {
    auto it = m.find(name);
    return it == m.end() ? std::string() : it->second;
  };
}

StatusOr<Settings> Read(std::map<std::string, std::string> m, std::string host = "probe-7") {
  return ReadSettings(EnvOf(std::move(m)), [host] { return host; });
}

TEST(Settings, Defaults) {
  auto s = Read({});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->sensor_id, "probe-7");
  EXPECT_TRUE(s->sensor_id_defaulted);
  EXPECT_EQ(s->poll_interval, 60s);
  EXPECT_FALSE(s->rate_limit);
  EXPECT_EQ(s->buffer_path, "/tmp/brindlecot-sensor.db");
  EXPECT_TRUE(s->gossip_seeds.empty());
  auto no_host = Read({}, "");
  EXPECT_EQ(no_host->sensor_id, "brindlecot-sensor");
  auto named = Read({{"SENSOR_ID", "edge-1"}});
  EXPECT_EQ(named->sensor_id, "edge-1");
  EXPECT_FALSE(named->sensor_id_defaulted);
}

TEST(Settings, PollInterval) {
  struct Case {
    const char* value;
    std::chrono::seconds want;  // 0: refused
  };
  const Case cases[] = {{"30", 30s}, {"+5", 5s},  {"1", 1s},   {"0", 0s},  {"-3", 0s},
                        {"ten", 0s}, {" 30", 0s}, {"30 ", 0s}, {"1.5", 0s}, {"", 60s}};
  for (const auto& c : cases) {
    auto s = Read({{"POLL_INTERVAL_SECS", c.value}});
    if (c.want == 0s) {
      ASSERT_FALSE(s.has_value()) << c.value;
      EXPECT_EQ(s.error().Message(), std::string("sensor: POLL_INTERVAL_SECS \"") + c.value +
                                         "\" is not a positive integer");
    } else {
      ASSERT_TRUE(s.has_value()) << c.value;
      EXPECT_EQ(s->poll_interval, c.want) << c.value;
    }
  }
}

TEST(Settings, SwitchesAndLists) {
  EXPECT_TRUE(Read({{"RATE_LIMIT_ENABLED", "true"}})->rate_limit);
  EXPECT_FALSE(Read({{"RATE_LIMIT_ENABLED", "TRUE"}})->rate_limit);
  EXPECT_FALSE(Read({{"RATE_LIMIT_ENABLED", "1"}})->rate_limit);
  EXPECT_EQ(Read({{"NATS_URL", "nats://a"}})->nats_urls, "nats://a");
  EXPECT_EQ(Read({{"NATS_URL", "nats://a"}, {"NATS_URLS", "nats://b"}})->nats_urls, "nats://b");
  EXPECT_EQ(Read({{"GOSSIP_SEEDS", " a:1 ,, b:2 ,"}})->gossip_seeds,
            (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(Read({{"BUFFER_PATH", "/var/lib/b.db"}})->buffer_path, "/var/lib/b.db");
  EXPECT_EQ(Read({{"TMPDIR", "/scratch/"}})->buffer_path, "/scratch/brindlecot-sensor.db");
  EXPECT_EQ(TrimTrailingSlashes("http://c:1//"), "http://c:1");
  EXPECT_EQ(TrimTrailingSlashes("http://c:1"), "http://c:1");
}

TEST(Settings, TransportAndSourceChoice) {
  struct Case {
    std::map<std::string, std::string> env;
    Transport transport;
    CheckSource source;
  };
  const Case cases[] = {
      {{}, Transport::kNone, CheckSource::kNone},
      {{{"DATABASE_URL", "postgres://x"}}, Transport::kDatabase, CheckSource::kDatabase},
      {{{"NATS_URLS", "nats://n"}}, Transport::kNATS, CheckSource::kNone},
      {{{"NATS_URLS", " , "}}, Transport::kNATS, CheckSource::kNone},
      {{{"NATS_URLS", "nats://n"}, {"CONTROL_URL", "http://c"}, {"CONTROL_API_KEY", "k"}},
       Transport::kNATS, CheckSource::kHTTP},
      {{{"CONTROL_URL", "http://c"}, {"CONTROL_API_KEY", "k"}}, Transport::kHTTP,
       CheckSource::kHTTP},
      {{{"CONTROL_URL", "http://c"}, {"DATABASE_URL", "postgres://x"}}, Transport::kDatabase,
       CheckSource::kHTTP},
      {{{"CONTROL_URL", "http://c"}}, Transport::kNone, CheckSource::kHTTP},
      {{{"CONTROL_API_KEY", "k"}, {"DATABASE_URL", "postgres://x"}}, Transport::kDatabase,
       CheckSource::kDatabase},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto s = Read(c.env);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(ChooseTransport(*s), c.transport) << "case " << i;
    EXPECT_EQ(ChooseCheckSource(*s), c.source) << "case " << i;
    ++i;
  }
}

TEST(Settings, NoTransportMessageLayout) {
  std::string m = kNoTransportMessage;
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = m.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(m.substr(start, nl - start));
  }
  lines.push_back(m.substr(start));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "sensor: no metric transport configured. Set ONE of:");
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(lines[i].substr(0, 2), "  ");
    EXPECT_EQ(lines[i].find('('), 36u) << lines[i];  // the 37th column
  }
  EXPECT_EQ(lines[4], "See README.md, section \"Sensor agent\".");
  // The pointer leads somewhere: the README has that section.
  std::ifstream readme(BC_SOURCE_DIR "/README.md");
  std::string text((std::istreambuf_iterator<char>(readme)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\n## Sensor agent\n"), std::string::npos);
}

// The "SENSOR_ID unset" line comes before the poll interval is read, so a
// bad interval still shows which label the agent would have used.
TEST(Settings, SensorIDLineComesBeforeAFatalPollInterval) {
  static std::vector<std::string> lines;
  lines.clear();
  SetLogSink([](std::string_view l) { lines.emplace_back(l); });
  auto s = Read({{"POLL_INTERVAL_SECS", "0"}});
  SetLogSink(nullptr);
  ASSERT_FALSE(s.has_value());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("sensor: SENSOR_ID unset — defaulting to \"probe-7\""), std::string::npos)
      << lines[0];
  lines.clear();
  SetLogSink([](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(Read({{"SENSOR_ID", "edge-1"}, {"POLL_INTERVAL_SECS", "5"}}));
  SetLogSink(nullptr);
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace bc::sensorapp
