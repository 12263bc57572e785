#include "sensor/plugins/docker/docker.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/peers.h"

namespace bc::plugins {
namespace {

using namespace std::chrono;
using Args = std::vector<std::string>;

Args ArgvOf(const nlohmann::json& cfg) {
  auto a = docker::ArgvForConfig({{"config_json", cfg.dump()}});
  EXPECT_TRUE(a) << a.error().Message();
  return a ? *a : Args{};
}

TEST(DockerArgv, BuiltInOrder) {
  EXPECT_EQ(ArgvOf({{"image", "probe:1"}}),
            (Args{"run", "--rm", "--network=none", "--pull=missing", "probe:1"}));
  EXPECT_EQ(ArgvOf({{"image", "probe:1"}, {"rm", false}}),
            (Args{"run", "--network=none", "--pull=missing", "probe:1"}));
  EXPECT_EQ(ArgvOf({{"image", "probe:1"}, {"rm", nullptr}}),
            (Args{"run", "--rm", "--network=none", "--pull=missing", "probe:1"}));
  EXPECT_EQ(ArgvOf({{"Image", "alpine:3"},
                    {"args", {"check", "--quick"}},
                    {"entrypoint", "/bin/probe"},
                    {"env", {{"B", "2"}, {"A", "x y"}}},
                    {"volumes", {"/etc/x:/x:ro", "/var/y:/y"}},
                    {"network", "host"},
                    {"platform", "linux/amd64"},
                    {"pull", "never"},
                    {"read_only", true},
                    {"memory", "64m"},
                    {"cpus", "0.5"},
                    {"rm", true}}),
            (Args{"run", "--rm", "--network=host", "--read-only", "--platform=linux/amd64", "--pull=never",
                  "--memory=64m", "--cpus=0.5", "-e", "A=x y", "-e", "B=2", "-v", "/etc/x:/x:ro", "-v",
                  "/var/y:/y", "--entrypoint", "/bin/probe", "alpine:3", "check", "--quick"}));
}

TEST(DockerArgv, InvalidConfigurations) {
  struct Case {
    std::string config, message;
  } cases[] = {
      {"", "docker: invalid config: config_json param is required"},
      {R"({"pull":"always"})", "docker: invalid config: image is required"},
      {R"({"image":"  "})", "docker: invalid config: image is required"},
      {R"({"image":"x","pull":"Always"})", R"(docker: invalid config: pull must be always|missing|never, got "Always")"},
      {R"({"image":"--privileged"})", R"(docker: invalid config: image must not begin with "-")"},
      {R"({"image":" -v"})", R"(docker: invalid config: image must not begin with "-")"},
      {R"({"image":"x","rm":"no"})", "docker: invalid config: decode: field rm: expected a boolean"},
      {R"({"image":"x","env":{"A":1}})", "docker: invalid config: decode: field env: expected an object of strings"},
  };
  for (const auto& c : cases) {
    sensor::Params p;
    if (!c.config.empty()) p["config_json"] = c.config;
    auto r = docker::New()->Check(Context::Background(), "", p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "unknown");
    EXPECT_EQ(r->message, c.message);
  }
}

// The docker tool is replaced by a script, named through docker_binary, that
// records its arguments and answers by the image it is given.
class DockerFake : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = dir_.Write("fake-docker",
                       "#!/bin/sh\n"
                       ": > " + dir_.path() + "/args\n"
                       "for a in \"$@\"; do printf '%s\\n' \"$a\" >> " + dir_.path() + "/args; done\n"
                       "case \" $* \" in\n"
                       "  *' fail-image '*) echo 'pull access denied' >&2; echo 'second line' >&2; exit 3;;\n"
                       "  *' empty-image '*) echo '{\"channels\":[]}';;\n"
                       "  *' text-image '*) echo 'hello';;\n"
                       "  *' hang-image '*) sleep 30;;\n"
                       "  *) echo '{\"channels\":[{\"name\":\"up\",\"value\":1,\"unit\":\"bool\"},{\"name\":\"rt\",\"value\":12.5}]}';;\n"
                       "esac\n",
                       0755);
  }
  sensor::Result Probe(nlohmann::json cfg, const Context& ctx = Context::Background()) {
    cfg["docker_binary"] = fake_;
    auto r = docker::New()->Check(ctx, "ignored", {{"config_json", cfg.dump()}});
    EXPECT_TRUE(r.has_value());
    return *r;
  }
  std::string RecordedArgs() {
    std::ifstream f(dir_.path() + "/args");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  testing::TempDir dir_;
  std::string fake_;
};

TEST_F(DockerFake, ResultsByOutcome) {
  auto r = Probe({{"image", "probe:1"}, {"args", {"--target", "db1"}}});
  EXPECT_EQ(r.status, "ok");
  EXPECT_EQ(r.message, "docker: probe:1 \u2192 2 channel(s)");
  EXPECT_EQ(r.value, 1);
  EXPECT_EQ(r.unit, "bool");
  EXPECT_EQ(r.channels, (std::map<std::string, double>{{"up", 1}, {"rt", 12.5}}));
  EXPECT_EQ(RecordedArgs(), "run\n--rm\n--network=none\n--pull=missing\nprobe:1\n--target\ndb1\n");

  r = Probe({{"image", "fail-image"}});
  EXPECT_EQ(r.status, "crit");
  EXPECT_EQ(r.message, "docker: fail-image exit code 3 (stderr: pull access denied\\nsecond line)");

  r = Probe({{"image", "empty-image"}});
  EXPECT_EQ(r.status, "warn");
  EXPECT_EQ(r.message, "docker: container emitted zero channels");

  r = Probe({{"image", "text-image"}});
  EXPECT_EQ(r.status, "crit");
  EXPECT_TRUE(r.message.starts_with("docker: parse stdout JSON: ")) << r.message;
  EXPECT_TRUE(r.message.ends_with(" (stderr: )")) << r.message;
}

TEST_F(DockerFake, StartFailureAndTimeout) {
  auto r = docker::New()->Check(Context::Background(), "",
                                {{"config_json", R"({"image":"x","docker_binary":"/no/such/docker"})"}});
  EXPECT_EQ(r->status, "crit");
  EXPECT_EQ(r->message, "docker: start /no/such/docker failed: fork/exec /no/such/docker: no such file or directory");

  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(300));
  auto start = steady_clock::now();
  r = Probe({{"image", "hang-image"}}, ctx);
  EXPECT_LT(steady_clock::now() - start, seconds(3));
  EXPECT_EQ(r->status, "crit");
  EXPECT_EQ(r->message, "docker: timed out after 30s (stderr: )");
  cancel();
}

}  // namespace
}  // namespace bc::plugins
