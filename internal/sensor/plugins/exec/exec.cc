#include "sensor/plugins/exec/exec.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "base/timefmt.h"
#include "sensor/plugins/common/child.h"
#include "sensor/plugins/common/params.h"
#include "sensor/plugins/exec/shellwords.h"

namespace bc::plugins::exec {

namespace {

struct Config {
  std::vector<std::string> argv;
  std::string command;
  int64_t timeout_seconds = 0;
  std::string working_directory;
  std::map<std::string, std::string> env;
};

StatusOr<Config> ParseConfig(const sensor::Params& params) {
  auto doc = DecodeConfigObject(params);
  if (!doc) return Fail(doc.error());
  Config c;
  auto decode = [](const Error& e) { return Fail(Wrapf(e, "decode: {}", e.Message())); };
  auto argv = FieldStringList(*doc, "argv");
  if (!argv) return decode(argv.error());
  auto command = FieldString(*doc, "command");
  if (!command) return decode(command.error());
  auto timeout = FieldInt(*doc, "timeout_seconds");
  if (!timeout) return decode(timeout.error());
  auto dir = FieldString(*doc, "working_directory");
  if (!dir) return decode(dir.error());
  auto env = FieldStringMap(*doc, "env");
  if (!env) return decode(env.error());
  c.argv = std::move(*argv);
  c.command = std::move(*command);
  c.timeout_seconds = *timeout;
  c.working_directory = std::move(*dir);
  c.env = std::move(*env);
  if (c.argv.empty() && TrimSpace(c.command).empty())
    return Fail(Error::New("either argv or command is required"));
  return c;
}

StatusOr<std::vector<std::string>> ResolveArgv(const Config& c) {
  if (!c.argv.empty()) {
    if (TrimSpace(c.argv[0]).empty()) return Fail(Error::New("argv[0] is empty"));
    return c.argv;
  }
  auto words = SplitWords(c.command);
  if (!words) return Fail(Wrapf(words.error(), "command parse: {}", words.error().Message()));
  if (words->empty()) return Fail(Error::New("command is empty after parse"));
  return words;
}

class Plugin final : public sensor::Plugin {
 public:
  std::string Name() const override { return "exec"; }

  StatusOr<sensor::Result> Check(const Context& ctx, const std::string&,
                                 const sensor::Params& params) override {
    auto cfg = ParseConfig(params);
    if (!cfg) return Unknown("exec: invalid config: " + cfg.error().Message());
    auto argv = ResolveArgv(*cfg);
    if (!argv) return Unknown("exec: " + argv.error().Message());

    auto limit = LimitSeconds(cfg->timeout_seconds > 0 ? cfg->timeout_seconds : 15);
    auto [run_ctx, release] = WithTimeout(ctx, limit);
    ChildSpec spec;
    spec.argv = std::move(*argv);
    spec.dir = cfg->working_directory;
    if (!cfg->env.empty()) {
      spec.env.emplace();
      for (const auto& [k, v] : cfg->env) spec.env->push_back(k + "=" + v);
    }
    auto oc = RunChild(run_ctx, spec);
    release();
    switch (oc.kind) {
      case ChildOutcome::Kind::kStartFailed:
        return MakeResult("crit", 0, "", "exec: start failed: " + oc.err->Message());
      case ChildOutcome::Kind::kTimedOut:
        return MakeResult("crit", 0, "", fmt::format("exec: timed out after {} (stderr: {})",
                                                     FormatDuration(limit), TruncateStderr(oc.err_out)));
      case ChildOutcome::Kind::kWaitFailed:
        return MakeResult("crit", 0, "", "exec: wait: " + oc.err->Message());
      case ChildOutcome::Kind::kExited:
        break;
    }
    if (oc.exit_code != 0)
      return MakeResult("crit", 0, "",
                        fmt::format("exec: exit code {} (stderr: {})", oc.exit_code, TruncateStderr(oc.err_out)));
    auto channels = ParseScriptOutput(oc.out);
    if (!channels)
      return MakeResult("crit", 0, "", fmt::format("exec: parse stdout JSON: {} (stderr: {})",
                                                   channels.error().Message(), TruncateStderr(oc.err_out)));
    if (channels->empty()) return MakeResult("warn", 0, "", "exec: script emitted zero channels");
    auto r = MakeResult("ok", channels->front().value, channels->front().unit,
                        fmt::format("exec: {} channel(s) emitted", channels->size()));
    for (const auto& ch : *channels)
      if (!ch.name.empty()) r.channels[ch.name] = ch.value;
    return r;
  }
};

}  // namespace

std::unique_ptr<sensor::Plugin> New() { return std::make_unique<Plugin>(); }

}  // namespace bc::plugins::exec
