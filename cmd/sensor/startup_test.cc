// The sensor program as a whole: its command line, its fatal start-up
// faults, its two distributed wirings (checks and results over the control
// server's HTTP API; results over NATS) and its wait for a buffer file that
// another process holds.
#include <sys/file.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/testing/peer.h"
#include "base/uuid.h"
#include "sensor/testing/http_server.h"
#include "testing_child.h"

namespace bc {
namespace {

using sensor::testing::HTTPServer;

std::vector<std::string> Env(std::initializer_list<std::string> extra) {
  auto env = BaseEnv();
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

bool Has(const std::string& log, const std::string& line) {
  return log.find(line) != std::string::npos;
}

TEST(SensorProgram, VersionComesBeforeAnySetting) {
  for (const char* flag : {"-version", "--version", "-version=true"}) {
    Child c(BC_SENSOR_BINARY, Env({"POLL_INTERVAL_SECS=0"}), "version", {flag});
    ASSERT_TRUE(c.started());
    EXPECT_EQ(c.Wait(10s), 0) << flag << c.Log();
    EXPECT_EQ(c.Out(), "brindlecot-sensor version " BRINDLECOT_VERSION "\n") << flag;
  }
  Child bad(BC_SENSOR_BINARY, Env({}), "flag", {"-verbose"});
  EXPECT_EQ(bad.Wait(10s), 2);
  EXPECT_TRUE(Has(bad.Log(), "flag provided but not defined: -verbose")) << bad.Log();
}

TEST(SensorProgram, FatalStartupFaults) {
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"POLL_INTERVAL_SECS= 30"},
       {"sensor: POLL_INTERVAL_SECS \" 30\" is not a positive integer"}},
      {{"POLL_INTERVAL_SECS=-1", "DATABASE_URL=postgres://x"},
       {"sensor: POLL_INTERVAL_SECS \"-1\" is not a positive integer"}},
      {{"SENSOR_ID=s1"},
       {"sensor: no metric transport configured. Set ONE of:\n"
        "  DATABASE_URL                      (single-box: shares control's Postgres)\n"
        "  CONTROL_URL + CONTROL_API_KEY     (distributed: HTTPS to control)\n"
        "  NATS_URLS                         (advanced: NATS/JetStream)\n"
        "See README.md, section \"Sensor agent\".\n"}},
      // A control URL alone is a check source but no transport.
      {{"SENSOR_ID=s1", "CONTROL_URL=http://127.0.0.1:9"},
       {"sensor: no metric transport configured."}},
      // Nothing listens on port 9: the pool's ping fails.
      {{"SENSOR_ID=s1",
        "DATABASE_URL=postgres://u:hunter2@127.0.0.1:9/db?sslmode=disable&connect_timeout=2"},
       {"sensor: connecting to database (sensor_id=s1 interval=60s)", "sensor: db connect: "}},
  };
  for (const auto& c : cases) {
    auto env = BaseEnv();
    env.insert(env.end(), c.env.begin(), c.env.end());
    Child p(BC_SENSOR_BINARY, env, "fatal");
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.Wait(30s), 1) << p.Log();
    for (const auto& w : c.want) EXPECT_TRUE(Has(p.Log(), w)) << w << "\n" << p.Log();
    EXPECT_FALSE(Has(p.Log(), "hunter2")) << p.Log();
  }
}

// Checks from the control server's API, results posted to its ingest: the
// agent asks for its node's list with its key, runs the check (within its
// two-second interval, its first run spread) and
// posts the point; a signal then ends it with status 0.
TEST(SensorProgram, DistributedOverHTTP) {
  HTTPServer control([](const HTTPServer::Seen& s) -> HTTPServer::Reply {
    if (s.method == "GET") {
      return {200, R"([{"device_id":"d1","sensor_id":"s-push","plugin_name":"pushsensor",
                       "target":"10.0.0.1","params":{},"interval_seconds":2}])"};
    }
    return {202, R"({"accepted":1})"};
  });
  Child p(BC_SENSOR_BINARY,
          Env({"CONTROL_URL=" + control.URL() + "//", "CONTROL_API_KEY=key-1", "SENSOR_ID=edge-1"}),
          "http");
  ASSERT_TRUE(p.started());
  bool posted = false;
  for (int i = 0; i < 300 && !posted; ++i) {
    for (const auto& s : control.seen()) posted |= s.method == "POST";
    if (!posted) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(posted) << p.Log();
  EXPECT_EQ(p.Terminate(20s), 0) << p.Log();

  auto seen = control.seen();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  ASSERT_TRUE(seen[0].target.starts_with("/api/sensors?sensor_node_id=")) << seen[0].target;
  const std::string node =
      seen[0].target.substr(std::string("/api/sensors?sensor_node_id=").size());
  EXPECT_TRUE(IsUUID(node)) << node;  // an ephemeral node id for this run
  EXPECT_EQ(seen[0].api_key, "key-1");
  const HTTPServer::Seen* post = nullptr;
  for (const auto& s : seen) {
    if (s.method == "POST") post = &s;
  }
  ASSERT_NE(post, nullptr);
  EXPECT_EQ(post->target, "/api/metrics");
  EXPECT_EQ(post->api_key, "key-1");
  EXPECT_NE(post->body.find("s-push"), std::string::npos) << post->body;

  const std::string log = p.Log();
  for (const std::string& line : std::vector<std::string>{
           "sensor: SENSOR_NODE_ID unset — using an ephemeral node id " + node,
           "sensor: distributed HTTP metric delivery to " + control.URL() + "///api/metrics",
           "sensor: config sync started (distributed: control=" + control.URL() +
               "// SENSOR_NODE_ID=" + node + " SENSOR_ID=edge-1)",
           std::string("[scheduler] sensor=s-push plugin=pushsensor target=10.0.0.1 status=unknown "
                       "value=0.000 message=\"pushsensor: awaiting external push\""),
           std::string("sensor: received signal terminated, shutting down gracefully"),
           std::string("sensor: shutdown complete")}) {
    EXPECT_TRUE(Has(log, line)) << line << "\n" << log;
  }
}

// NATS alone: results would travel over NATS, but there is no check source;
// gossip fails to listen and the agent goes on without it.
TEST(SensorProgram, NatsWithoutSource) {
  const std::string nats = Getenv("BRINDLECOT_TEST_NATS_URL");
  if (nats.empty()) BC_PEER_MISSING() << "BRINDLECOT_TEST_NATS_URL not set (scripts/test sets it)";
  const std::string buffer = "/tmp/bc-sensor-buffer-" + NewUUID() + ".db";
  Child p(BC_SENSOR_BINARY,
          Env({"NATS_URLS= , " + nats + " ,", "BUFFER_PATH=" + buffer, "SENSOR_ID=n1",
               "RATE_LIMIT_ENABLED=true", "GOSSIP_ADDR=127.0.0.1:notaport",
               "GOSSIP_SEEDS= 127.0.0.1:7001, ,127.0.0.1:7002,"}),
          "nats");
  ASSERT_TRUE(p.started());
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    up = Has(p.Log(), "sensor: scheduler started (plugins: [");
    if (!up) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(up) << p.Log();
  EXPECT_EQ(p.Terminate(20s), 0) << p.Log();
  const std::string log = p.Log();
  for (const std::string& line : std::vector<std::string>{
           "sensor: per-device rate limiter enabled (defaults: 10 checks/min, backoff 30s–10m, "
           "threshold 3)",
           "sensor: NATS publisher configured (urls= , " + nats + " , buffer=" + buffer + ")",
           std::string("sensor: WARNING — no config source"),
           // A gossip address that cannot be used stops gossip, not the agent.
           std::string("sensor: gossip node started (addr=127.0.0.1:notaport node=n1 "
                       "seeds=[127.0.0.1:7001 127.0.0.1:7002])"),
           std::string("sensor: gossip stopped: "), std::string("sensor: shutdown complete")}) {
    EXPECT_TRUE(Has(log, line)) << line << "\n" << log;
  }
  // Both buffer files exist: the publisher's and the legacy one beside it.
  EXPECT_EQ(::access(buffer.c_str(), F_OK), 0);
  EXPECT_EQ(::access((buffer + ".legacy").c_str(), F_OK), 0);
  for (const auto& f : {buffer, buffer + "-lock", buffer + ".legacy", buffer + ".legacy-lock",
                        buffer + ".flock", buffer + ".legacy.flock"}) {
    ::unlink(f.c_str());
  }
}

// Waits up to 30 s for `line` in the child's log.
bool AwaitLine(Child& p, const std::string& line) {
  for (int i = 0; i < 600; ++i) {
    if (Has(p.Log(), line)) return true;
    if (!p.running()) return false;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The lock by which a buffer file's owner holds it, taken by this test.
class HeldBuffer {
 public:
  explicit HeldBuffer(const std::string& path)
      : fd_(::open((path + ".flock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {}
  ~HeldBuffer() { Release(); }
  bool Take() { return fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

void RemoveBuffers(const std::string& buffer) {
  for (const auto& f : {buffer, buffer + "-lock", buffer + ".legacy", buffer + ".legacy-lock",
                        buffer + ".flock", buffer + ".legacy.flock"}) {
    ::unlink(f.c_str());
  }
}

// A second agent on a buffer that another process holds says that it waits
// for it, and a stop signal ends the wait and the agent as after any
// shutdown; once released, the file is opened and start-up goes on. The
// publisher's buffer and the legacy one beside it are waited for alike. No
// NATS server is needed: the publisher connects in the background.
TEST(SensorProgram, HeldBufferIsWaitedForUntilStopped) {
  struct Case {
    std::string name;
    std::string held_suffix;  // appended to the buffer path
    int sig;                  // 0: the holder lets go
  } cases[] = {
      {"publisher's buffer, SIGTERM", "", SIGTERM},
      {"publisher's buffer, SIGINT", "", SIGINT},
      {"legacy buffer, SIGTERM", ".legacy", SIGTERM},
      {"publisher's buffer released", "", 0},
      {"legacy buffer released", ".legacy", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string buffer = "/tmp/bc-sensor-held-" + NewUUID() + ".db";
    const std::string held_path = buffer + c.held_suffix;
    HeldBuffer holder(held_path);
    ASSERT_TRUE(holder.Take());
    Child p(BC_SENSOR_BINARY,
            Env({"NATS_URLS=nats://127.0.0.1:9", "BUFFER_PATH=" + buffer, "SENSOR_ID=h1"}), "held");
    ASSERT_TRUE(p.started());
    const std::string waiting =
        "sensor: buffer " + held_path + " is held by another process; waiting until it is released";
    ASSERT_TRUE(AwaitLine(p, waiting)) << p.Log();
    EXPECT_FALSE(Has(p.Log(), "sensor: NATS publisher configured")) << p.Log();

    if (c.sig == 0) {
      holder.Release();
      ASSERT_TRUE(AwaitLine(p, "sensor: scheduler started (plugins: [")) << p.Log();
      EXPECT_EQ(p.Terminate(20s), 0) << p.Log();
    } else {
      EXPECT_EQ(p.Terminate(5s, c.sig), 0) << p.Log();
      EXPECT_FALSE(Has(p.Log(), "sensor: scheduler started")) << p.Log();
    }
    const std::string log = p.Log();
    EXPECT_EQ(log.find(waiting), log.rfind(waiting)) << "logged once\n" << log;
    const std::string got = c.sig == SIGINT ? "interrupt" : "terminated";
    for (const std::string& line :
         {"sensor: received signal " + got + ", shutting down gracefully",
          std::string("sensor: shutdown complete")}) {
      EXPECT_TRUE(Has(log, line)) << line << "\n" << log;
    }
    EXPECT_FALSE(Has(log, "publisher init failed")) << log;
    EXPECT_FALSE(Has(log, "legacy buffer skipped")) << log;
    RemoveBuffers(buffer);
  }
}

}  // namespace
}  // namespace bc
