#include "notify/senders/webhook/webhook.h"

#include "notify/senders/post_json.h"

namespace bc::notify::senders {

namespace {

class WebhookSender final : public Sender {
 public:
  explicit WebhookSender(SenderEnv env) : env_(std::move(env)) {}
  std::string_view Kind() const override { return "webhook"; }

  Status Send(const Context& ctx, const ChannelConfig& cfg, const Notification& n) const override {
    const auto& url = cfg.Get("url");
    if (url.empty()) return Fail(Error::New("webhook: missing url"));
    nlohmann::ordered_json doc{{"type", "brindlecot_alert"}, {"severity", n.severity}, {"message", n.message}};
    auto put = [&](const char* key, const std::string& value) {
      if (!value.empty()) doc[key] = value;
    };
    put("alert_id", n.meta.alert_id);
    put("device_name", n.meta.device_name);
    put("device_address", n.meta.device_address);
    put("sensor_name", n.meta.sensor_name);
    put("status", n.meta.status);
    if (!n.meta.triggered_at.IsZero()) doc["timestamp"] = WholeSecondsUTC(n.meta.triggered_at);
    return PostJson(env_, ctx, url, doc, "webhook");
  }

 private:
  SenderEnv env_;
};

}  // namespace

std::unique_ptr<Sender> NewWebhookSender(const SenderEnv& env) {
  return std::make_unique<WebhookSender>(env);
}

}  // namespace bc::notify::senders
