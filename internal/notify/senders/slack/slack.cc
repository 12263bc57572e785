#include "notify/senders/slack/slack.h"

#include "notify/senders/post_json.h"

namespace bc::notify::senders {

namespace {

class SlackSender final : public Sender {
 public:
  explicit SlackSender(SenderEnv env) : env_(std::move(env)) {}
  std::string_view Kind() const override { return "slack"; }

  Status Send(const Context& ctx, const ChannelConfig& cfg, const Notification& n) const override {
    const auto& url = cfg.Get("webhook_url");
    if (url.empty()) return Fail(Error::New("slack: missing webhook_url"));
    nlohmann::ordered_json doc{{"text", fmt::format("[Brindlecot Alert] {}: {}", n.severity, n.message)}};
    return PostJson(env_, ctx, url, doc, "slack webhook");
  }

 private:
  SenderEnv env_;
};

}  // namespace

std::unique_ptr<Sender> NewSlackSender(const SenderEnv& env) { return std::make_unique<SlackSender>(env); }

}  // namespace bc::notify::senders
