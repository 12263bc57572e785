// The farm program as a whole: its command line, its configuration faults,
// and a run from start to a signalled shutdown.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/uuid.h"
#include "farm/testing/fake_control.h"
#include "http/testing/http_client.h"
#include "testing_child.h"

namespace bc {
namespace {

using http::testing::Fetch;
using farm::testing::FakeControl;
using farm::testing::FreePort;

bool Has(const std::string& log, const std::string& line) { return log.find(line) != std::string::npos; }

std::vector<std::string> Env(std::initializer_list<std::string> extra) {
  auto env = BaseEnv();
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}


std::string TempFile(const std::string& text) {
  auto path = (std::filesystem::temp_directory_path() / ("farm-" + NewUUID() + ".json")).string();
  std::ofstream(path) << text;
  return path;
}

TEST(FarmProgram, CommandLine) {
  Child version(BC_FARM_BINARY, Env({}), "farm-version", {"-version"});
  EXPECT_EQ(version.Wait(10s), 0) << version.Log();
  EXPECT_EQ(version.Out(), "brindlecot-farm version " BRINDLECOT_VERSION "\n");

  Child help(BC_FARM_BINARY, Env({}), "farm-help", {"--help"});
  EXPECT_EQ(help.Wait(10s), 0);
  EXPECT_TRUE(Has(help.Log() + help.Out(), "per-instance fanout timeout")) << help.Log();

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-bogus"}, std::vector<std::string>{"-timeout", "soon"},
        std::vector<std::string>{"-max-answer-mib", "-1"}}) {
    Child bad(BC_FARM_BINARY, Env({}), "farm-bad", args);
    EXPECT_EQ(bad.Wait(10s), 2) << args[0];
    EXPECT_TRUE(Has(bad.Log(), "comma-separated list of control instance URLs to seed")) << bad.Log();
  }
}

TEST(FarmProgram, ABadConfigurationFileStopsTheStart) {
  const std::string path = TempFile(R"({"port": 28100, "nodes": [{"id": "a", "url": 8080}]})");
  Child p(BC_FARM_BINARY, Env({}), "farm-badcfg", {"-config", path, "-addr", "127.0.0.1:0"});
  EXPECT_EQ(p.Wait(30s), 1) << p.Log();
  EXPECT_TRUE(Has(p.Log(), "farm: load config: farm: decode config: " + path +
                               ": nodes[0].url must be a text, got a number"))
      << p.Log();
  std::filesystem::remove(path);

  // Seeds that come out as one node id are refused too.
  Child seeds(BC_FARM_BINARY, Env({}), "farm-seedids",
              {"-config", "/tmp/farm-" + NewUUID() + ".json", "-addr", "127.0.0.1:0", "-seeds",
               "http://127.0.0.1:9,https://127.0.0.1:9"});
  EXPECT_EQ(seeds.Wait(30s), 1) << seeds.Log();
  EXPECT_TRUE(Has(seeds.Log(), "farm: seeds: duplicate node id \"127-0-0-1-9\": nodes[0] (http://127.0.0.1:9) and "
                               "nodes[1] (https://127.0.0.1:9)"))
      << seeds.Log();
}

// No configuration file: defaults, one seed, a run, then SIGTERM.
TEST(FarmProgram, RunsWithoutAFileAndStopsOnSignal) {
  FakeControl control([](const FakeControl::Seen&, http::Response& res) { res.JSONText(200, "{}"); });
  const uint16_t port = FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const std::string missing = "/tmp/farm-" + NewUUID() + ".json";
  Child p(BC_FARM_BINARY, Env({"FARM_SECRET=  from-env  ", "FARM_PORT=abc"}), "farm-run",
          {"-config", missing, "-addr", addr, "-seeds", " " + control.URL() + "/ ,," + control.URL(),
           "-timeout", "0s", "-max-answer-mib", "3"});
  ASSERT_TRUE(p.started());
  http::testing::Reply health;
  for (int i = 0; i < 600 && health.status != 200 && p.running(); ++i) {
    health = Fetch(port, "GET", "/farm/health");
    if (health.status != 200) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(health.status, 200) << p.Log();
  EXPECT_EQ(nlohmann::json::parse(health.body),
            nlohmann::json({{"status", "ok"}, {"nodes_total", 1}, {"nodes_healthy", 1}}));
  // The secret came from the environment, trimmed.
  EXPECT_EQ(Fetch(port, "GET", "/api/farm/nodes").status, 401);
  EXPECT_EQ(Fetch(port, "GET", "/api/farm/nodes", {{"X-Farm-Secret", "from-env"}}).status, 200);

  EXPECT_EQ(p.Terminate(30s), 0) << p.Log();
  const std::string log = p.Log();
  for (const std::string& line : {
           "farm: config file " + missing + " not found, using defaults (no nodes configured)",
           "farm: starting brindlecot-farm " BRINDLECOT_VERSION " on " + addr +
               " with 1 node(s) (fanout timeout 5s)",
           std::string("farm: answers of control servers are read up to 3 MiB each"),
           std::string("farm: received signal terminated, shutting down"),
           std::string("farm: shutdown complete"),
       }) {
    EXPECT_TRUE(Has(log, line)) << line << "\n" << log;
  }
}

TEST(FarmProgram, ATakenPortIsAServerError) {
  FakeControl taken([](const FakeControl::Seen&, http::Response& res) { res.Status(204); });
  Child p(BC_FARM_BINARY, Env({}), "farm-taken",
          {"-config", "/tmp/farm-" + NewUUID() + ".json", "-addr", "127.0.0.1:" + std::to_string(taken.port())});
  EXPECT_EQ(p.Wait(30s), 1) << p.Log();
  EXPECT_TRUE(Has(p.Log(), "farm: server error: ")) << p.Log();
}

}  // namespace
}  // namespace bc
