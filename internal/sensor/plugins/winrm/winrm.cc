#include "sensor/plugins/winrm/winrm.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "sensor/plugins/common/params.h"
#include "sensor/plugins/winrm/client.h"
#include "sensor/plugins/winrm/commands.h"

namespace bc::plugins::winrm {

namespace {

sensor::Result Crit(std::string message) {
  sensor::Result r;
  r.status = "crit";
  r.message = std::move(message);
  return r;
}

class Plugin final : public sensor::Plugin {
 public:
  std::string Name() const override { return "winrm"; }

  StatusOr<sensor::Result> Check(const Context& ctx, const std::string& target,
                                 const sensor::Params& params) override {
    const bool use_https = Switch(params, "use_https", false);
    const int64_t port = PositiveInt(params, "port", use_https ? 5986 : 5985);
    const std::string username = PlainText(params, "username", "");
    const std::string password = PlainText(params, "password", "");
    const std::string command = PlainText(params, "command", "cpu");
    const std::string argument = PlainText(params, "target", "");
    const std::string label = PlainText(params, "name", command);
    const bool insecure = Switch(params, "insecure", false);
    const int64_t timeout_ms = PositiveInt(params, "timeout_ms", 10000);

    if (username.empty()) return Unknown("winrm: username is required");
    if (password.empty()) return Unknown("winrm: password is required");

    ClientParams cp;
    cp.operation_timeout = fmt::format("PT{}S", timeout_ms / 1000 + 1);
    cp.locale = "en-US";
    cp.max_envelope_size = 153600;
    Endpoint ep{EndpointURL(target, port, use_https), insecure, username, password};
    auto client = Client::New(std::move(ep), cp);
    if (!client) return Crit(fmt::format("winrm client create: {}", client.error().Message()));

    auto out = (*client)->Run(ctx, EncodedCommandLine(BuildPSCommand(command, argument)));
    if (!out) {
      if (ctx.Done() && (out.error().Is(ErrCanceled()) || out.error().Is(ErrDeadlineExceeded()))) {
        return Unknown("context cancelled");
      }
      const std::string& text = out.error().Message();
      return Crit(IsAuthError(text) ? std::string("Authentication failed")
                                    : fmt::format("Connection failed: {}", text));
    }
    if (out->exit_code != 0) {
      return Crit(fmt::format("winrm command exit {}: {}", out->exit_code, TrimSpace(out->stderr_text)));
    }
    return ParseCheckOutput(command, label, argument, std::string(TrimSpace(out->stdout_text)));
  }
};

}  // namespace

std::unique_ptr<sensor::Plugin> New() { return std::make_unique<Plugin>(); }

}  // namespace bc::plugins::winrm
