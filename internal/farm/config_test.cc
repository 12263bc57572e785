// The farm's configuration: the file, the command line's seeds and the two
// environment variables.
#include "farm/config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/uuid.h"

namespace bc::farm {
namespace {

using namespace std::chrono_literals;

// Sets an environment variable for one scope.
class Env {
 public:
  Env(const char* name, const char* value) : name_(name) {
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~Env() { unsetenv(name_); }

 private:
  const char* name_;
};

std::string WriteFile(const std::string& text) {
  auto path = (std::filesystem::temp_directory_path() / ("farm-" + NewUUID() + ".json")).string();
  std::ofstream(path) << text;
  return path;
}

TEST(FarmConfig, DecodesTheFileIgnoringUnknownMembersAndWhatFollows) {
  auto cfg = DecodeConfig(R"({
    "port": 28100, "secret": "s", "farm_secret": "fs", "extra": [1, 2], "max_answer_mib": 64,
    "nodes": [
      {"id": "a", "name": "A", "url": "http://127.0.0.1:1", "api_key": "ka", "zone": "x"},
      {"id": "b", "url": "http://127.0.0.1:2", "name": null}
    ]
  } {"port": 1})",
                          "f.json");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->port, 28100);
  EXPECT_EQ(cfg->secret, "s");
  EXPECT_EQ(cfg->farm_secret, "fs");
  EXPECT_EQ(cfg->max_answer_mib, 64);
  EXPECT_EQ(cfg->MaxAnswerBytes(), size_t{64} << 20);
  ASSERT_EQ(cfg->nodes.size(), 2u);
  EXPECT_EQ(cfg->nodes[0].api_key, "ka");
  EXPECT_EQ(cfg->nodes[1].id, "b");
  EXPECT_EQ(cfg->nodes[1].name, "");
}

TEST(FarmConfig, MalformedFilesNameTheFileAndTheMember) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "farm: decode config: f.json: the file is empty (it must hold a JSON object)"},
      {"[1]", "farm: decode config: f.json: the file must hold a JSON object, got an array"},
      {R"({"port": "80"})", "farm: decode config: f.json: port must be a whole number, got a text"},
      {R"({"port": 1.5})", "farm: decode config: f.json: port must be a whole number, got a number"},
      {R"({"nodes": {}})", "farm: decode config: f.json: nodes must be an array, got an object"},
      {R"({"nodes": [{"url": "x"}, 3]})", "farm: decode config: f.json: nodes[1] must be an object, got a number"},
      {R"({"nodes": [{"url": 8080}]})", "farm: decode config: f.json: nodes[0].url must be a text, got a number"},
      {R"({"farm_secret": true})", "farm: decode config: f.json: farm_secret must be a text, got a boolean"},
      {"{\n  \"port\": 1,\n  \"nodes\": [,]\n}", "farm: decode config: f.json: invalid JSON at line 3, column"},
      // A number no number type holds.
      {R"({"port": 1e999})", "farm: decode config: f.json: invalid JSON: number overflow parsing '1e999'"},
      {R"({"max_answer_mib": "64"})", "farm: decode config: f.json: max_answer_mib must be a whole number, got a text"},
      {R"({"max_answer_mib": 0})", "farm: decode config: f.json: max_answer_mib must be between 1 and 65536, got 0"},
      {R"({"max_answer_mib": -5})", "farm: decode config: f.json: max_answer_mib must be between 1 and 65536, got -5"},
      {R"({"max_answer_mib": 65537})",
       "farm: decode config: f.json: max_answer_mib must be between 1 and 65536, got 65537"},
      // One id names one server: a second one is refused, naming both.
      {R"({"nodes": [{"id": "ctl-1", "url": "http://10.0.0.1:28090"}, {"id": "ctl-2", "url": "http://10.0.0.2:28090"},
                     {"id": "ctl-1", "url": "http://u:pw@10.0.0.3:28090"}]})",
       "farm: decode config: f.json: duplicate node id \"ctl-1\": nodes[0] (http://10.0.0.1:28090) and nodes[2] "
       "(http://u:xxxxx@10.0.0.3:28090)"},
      {R"({"nodes": [{"url": "http://10.0.0.1:28090"}, {"url": "http://10.0.0.2:28090"}]})",
       "farm: decode config: f.json: duplicate node id \"\": nodes[0] (http://10.0.0.1:28090) and nodes[1] "
       "(http://10.0.0.2:28090)"},
  };
  for (const auto& [text, want] : cases) {
    auto cfg = DecodeConfig(text, "f.json");
    ASSERT_FALSE(cfg) << text;
    EXPECT_TRUE(cfg.error().Message().starts_with(want)) << text << "\n" << cfg.error().Message();
  }
  // Ids that differ only in letter case are two ids.
  EXPECT_TRUE(DecodeConfig(R"({"nodes": [{"id": "a", "url": "x"}, {"id": "A", "url": "y"}]})", "f.json"));
}

TEST(FarmConfig, LoadTellsAMissingFileFromOtherFaults) {
  auto missing = LoadConfig("/nonexistent/farm.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrConfigNotFound()));
  EXPECT_EQ(missing.error().Message(),
            "farm: open config /nonexistent/farm.json: open /nonexistent/farm.json: no such file or directory");

  auto dir = LoadConfig(std::filesystem::temp_directory_path().string());
  ASSERT_FALSE(dir);
  EXPECT_FALSE(dir.error().Is(ErrConfigNotFound()));
  EXPECT_TRUE(dir.error().Message().starts_with("farm: open config ")) << dir.error().Message();

  auto path = WriteFile(R"({"nodes": "x"})");
  auto bad = LoadConfig(path);
  std::filesystem::remove(path);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().Is(ErrConfigNotFound()));
  EXPECT_EQ(bad.error().Message(), "farm: decode config: " + path + ": nodes must be an array, got a text");
}

TEST(FarmConfig, LoadAppliesDefaultsAndTheSecretOverride) {
  struct Case {
    const char* file;
    const char* env;
    int64_t port;
    std::string farm_secret;
  };
  const Case cases[] = {
      {R"({"farm_secret": "file"})", nullptr, kDefaultPort, "file"},
      {R"({"port": -3, "farm_secret": "file"})", "  env \n", -3, "env"},
      {R"({"farm_secret": "file"})", " \t ", kDefaultPort, "file"},  // blanks change nothing
  };
  for (const auto& c : cases) {
    Env env("FARM_SECRET", c.env);
    auto path = WriteFile(c.file);
    auto cfg = LoadConfig(path);
    std::filesystem::remove(path);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->port, c.port) << c.file;
    EXPECT_EQ(cfg->farm_secret, c.farm_secret) << c.file;
    EXPECT_EQ(cfg->max_answer_mib, kDefaultMaxAnswerMiB) << c.file;
  }
}

TEST(FarmConfig, PortOverride) {
  const std::pair<const char*, int64_t> cases[] = {
      {"28200", 28200}, {"28201xyz", 28201}, {"0", 1234}, {"-5", 1234}, {"abc", 1234}, {"", 1234},
  };
  for (const auto& [value, want] : cases) {
    Env env("FARM_PORT", value);
    FarmConfig cfg;
    cfg.port = 1234;
    ApplyPortOverride(cfg);
    EXPECT_EQ(cfg.port, want) << value;
  }
}

TEST(FarmConfig, SeedNodes) {
  FarmConfig cfg;
  cfg.nodes.push_back({"cfg", "Configured", "http://10.0.0.9:28090/", ""});
  cfg.nodes.push_back({"cfg2", "Configured 2", "http://10.0.0.8:28090", ""});
  cfg.AddSeedNodes({" http://10.0.0.1:28090/ ", "", "http://10.0.0.1:28090", "https://ctl.example:443//",
                    "http://10.0.0.9:28090", "http://10.0.0.8:28090", "HTTP://X.Y:1"});
  ASSERT_EQ(cfg.nodes.size(), 6u);
  // A configured URL with a trailing slash does not match the trimmed seed.
  EXPECT_EQ(cfg.nodes[2].url, "http://10.0.0.1:28090");
  EXPECT_EQ(cfg.nodes[2].name, "http://10.0.0.1:28090");
  EXPECT_EQ(cfg.nodes[2].id, "10-0-0-1-28090");
  EXPECT_EQ(cfg.nodes[3].id, "ctl-example-443");
  EXPECT_EQ(cfg.nodes[4].url, "http://10.0.0.9:28090");
  EXPECT_EQ(cfg.nodes[5].id, "HTTP-//X-Y-1");

  cfg.nodes[2].api_key = "own";
  cfg.secret = "default-key";
  cfg.ApplyDefaultKey();
  EXPECT_EQ(cfg.nodes[2].api_key, "own");
  for (size_t i : {0, 1, 3, 4, 5}) EXPECT_EQ(cfg.nodes[i].api_key, "default-key") << i;
}

// Seeds whose ids come out alike (the scheme is dropped from the id) are
// refused like configured nodes with one id.
TEST(FarmConfig, SeedsWithOneIdAreRefused) {
  FarmConfig cfg;
  cfg.nodes.push_back({"10-0-0-1-28090", "Configured", "http://10.0.0.1:28090/", ""});
  EXPECT_TRUE(CheckNodeIDs(cfg.nodes));
  cfg.AddSeedNodes({"https://10.0.0.1:28090"});
  auto st = CheckNodeIDs(cfg.nodes);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "duplicate node id \"10-0-0-1-28090\": nodes[0] (http://10.0.0.1:28090/) and nodes[1] "
            "(https://10.0.0.1:28090)");
}

TEST(FarmConfig, MaxAnswerFlag) {
  const std::pair<int64_t, bool> cases[] = {{0, true}, {1, true}, {65536, true}, {-1, false}, {65537, false}};
  for (auto [flag, ok] : cases) {
    auto st = CheckMaxAnswerFlag(flag);
    EXPECT_EQ(static_cast<bool>(st), ok) << flag;
    if (!ok) {
      EXPECT_EQ(st.error().Message(), "invalid value \"" + std::to_string(flag) +
                                          "\" for flag -max-answer-mib: must be between 1 and 65536");
    }
  }
  EXPECT_EQ(DefaultConfig().max_answer_mib, kDefaultMaxAnswerMiB);
}

TEST(FarmConfig, ListenAddressAndTimeout) {
  EXPECT_EQ(ListenAddress(":28092", 28092), ":28092");
  EXPECT_EQ(ListenAddress(":28092", 28100), ":28100");
  EXPECT_EQ(ListenAddress(":9000", 28100), ":9000");
  EXPECT_EQ(ListenAddress("127.0.0.1:28092", 28100), "127.0.0.1:28092");
  EXPECT_EQ(FanoutTimeout(0s), kDefaultFanoutTimeout);
  EXPECT_EQ(FanoutTimeout(-1s), kDefaultFanoutTimeout);
  EXPECT_EQ(FanoutTimeout(250ms), 250ms);
}

}  // namespace
}  // namespace bc::farm
