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
    "port": 28100, "secret": "s", "farm_secret": "fs", "extra": [1, 2],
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
  };
  for (const auto& [text, want] : cases) {
    auto cfg = DecodeConfig(text, "f.json");
    ASSERT_FALSE(cfg) << text;
    EXPECT_TRUE(cfg.error().Message().starts_with(want)) << text << "\n" << cfg.error().Message();
  }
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
