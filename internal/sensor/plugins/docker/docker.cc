#include "sensor/plugins/docker/docker.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "sensor/plugins/common/child.h"
#include "sensor/plugins/common/params.h"

namespace bc::plugins::docker {

namespace {

struct Config {
  std::string image;
  std::vector<std::string> args;
  std::string entrypoint;
  std::map<std::string, std::string> env;
  std::vector<std::string> volumes;
  std::string network;
  std::string docker_binary;
  int64_t timeout_seconds = 0;
  std::string platform;
  std::string pull;
  bool read_only = false;
  std::string memory;
  std::string cpus;
  std::optional<bool> rm;
};

StatusOr<Config> ParseConfig(const sensor::Params& params) {
  auto doc = DecodeConfigObject(params);
  if (!doc) return Fail(doc.error());
  auto decode = [](const Error& e) { return Fail(Wrapf(e, "decode: {}", e.Message())); };
  Config c;
  for (auto [field, name] : {std::pair{&c.image, "image"}, {&c.entrypoint, "entrypoint"},
                             {&c.network, "network"}, {&c.docker_binary, "docker_binary"},
                             {&c.platform, "platform"}, {&c.pull, "pull"}, {&c.memory, "memory"},
                             {&c.cpus, "cpus"}}) {
    auto v = FieldString(*doc, name);
    if (!v) return decode(v.error());
    *field = std::move(*v);
  }
  auto args = FieldStringList(*doc, "args");
  if (!args) return decode(args.error());
  auto volumes = FieldStringList(*doc, "volumes");
  if (!volumes) return decode(volumes.error());
  auto env = FieldStringMap(*doc, "env");
  if (!env) return decode(env.error());
  auto timeout = FieldInt(*doc, "timeout_seconds");
  if (!timeout) return decode(timeout.error());
  auto read_only = FieldBool(*doc, "read_only");
  if (!read_only) return decode(read_only.error());
  auto rm = FieldOptionalBool(*doc, "rm");
  if (!rm) return decode(rm.error());
  c.args = std::move(*args);
  c.volumes = std::move(*volumes);
  c.env = std::move(*env);
  c.timeout_seconds = *timeout;
  c.read_only = *read_only;
  c.rm = *rm;

  auto image = TrimSpace(c.image);
  if (image.empty()) return Fail(Error::New("image is required"));
  // The tool would read such an image as one of its own options.
  if (image.front() == '-') return Fail(Error::New("image must not begin with \"-\""));
  if (!c.pull.empty() && c.pull != "always" && c.pull != "missing" && c.pull != "never")
    return Fail(Errorf("pull must be always|missing|never, got {}", Quote(c.pull)));
  return c;
}

std::vector<std::string> BuildArgv(const Config& c) {
  std::vector<std::string> a{"run"};
  if (!(c.rm && !*c.rm)) a.push_back("--rm");
  a.push_back("--network=" + (c.network.empty() ? std::string("none") : c.network));
  if (c.read_only) a.push_back("--read-only");
  if (!c.platform.empty()) a.push_back("--platform=" + c.platform);
  a.push_back("--pull=" + (c.pull.empty() ? std::string("missing") : c.pull));
  if (!c.memory.empty()) a.push_back("--memory=" + c.memory);
  if (!c.cpus.empty()) a.push_back("--cpus=" + c.cpus);
  for (const auto& [k, v] : c.env) {
    a.push_back("-e");
    a.push_back(k + "=" + v);
  }
  for (const auto& v : c.volumes) {
    a.push_back("-v");
    a.push_back(v);
  }
  if (!c.entrypoint.empty()) {
    a.push_back("--entrypoint");
    a.push_back(c.entrypoint);
  }
  a.push_back(c.image);
  a.insert(a.end(), c.args.begin(), c.args.end());
  return a;
}

class Plugin final : public sensor::Plugin {
 public:
  std::string Name() const override { return "docker"; }

  StatusOr<sensor::Result> Check(const Context& ctx, const std::string&,
                                 const sensor::Params& params) override {
    auto cfg = ParseConfig(params);
    if (!cfg) return Unknown("docker: invalid config: " + cfg.error().Message());
    std::string program = cfg->docker_binary.empty() ? "docker" : cfg->docker_binary;
    auto limit = LimitSeconds(cfg->timeout_seconds > 0 ? cfg->timeout_seconds : 30);
    auto [run_ctx, release] = WithTimeout(ctx, limit);
    ChildSpec spec;
    spec.argv = BuildArgv(*cfg);
    spec.argv.insert(spec.argv.begin(), program);
    auto oc = RunChild(run_ctx, spec);
    release();
    switch (oc.kind) {
      case ChildOutcome::Kind::kStartFailed:
        return MakeResult("crit", 0, "", fmt::format("docker: start {} failed: {}", program, oc.err->Message()));
      case ChildOutcome::Kind::kTimedOut:
        return MakeResult("crit", 0, "", fmt::format("docker: timed out after {} (stderr: {})",
                                                     FormatDuration(limit), TruncateStderr(oc.err_out)));
      case ChildOutcome::Kind::kWaitFailed:
        return MakeResult("crit", 0, "", "docker: wait: " + oc.err->Message());
      case ChildOutcome::Kind::kExited:
        break;
    }
    if (oc.exit_code != 0)
      return MakeResult("crit", 0, "", fmt::format("docker: {} exit code {} (stderr: {})", cfg->image,
                                                   oc.exit_code, TruncateStderr(oc.err_out)));
    auto channels = ParseScriptOutput(oc.out);
    if (!channels)
      return MakeResult("crit", 0, "", fmt::format("docker: parse stdout JSON: {} (stderr: {})",
                                                   channels.error().Message(), TruncateStderr(oc.err_out)));
    if (channels->empty()) return MakeResult("warn", 0, "", "docker: container emitted zero channels");
    auto r = MakeResult("ok", channels->front().value, channels->front().unit,
                        fmt::format("docker: {} \u2192 {} channel(s)", cfg->image, channels->size()));
    for (const auto& ch : *channels)
      if (!ch.name.empty()) r.channels[ch.name] = ch.value;
    return r;
  }
};

}  // namespace

StatusOr<std::vector<std::string>> ArgvForConfig(const sensor::Params& params) {
  auto cfg = ParseConfig(params);
  if (!cfg) return Fail(cfg.error());
  return BuildArgv(*cfg);
}

std::unique_ptr<sensor::Plugin> New() { return std::make_unique<Plugin>(); }

}  // namespace bc::plugins::docker
