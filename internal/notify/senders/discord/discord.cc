#include "notify/senders/discord/discord.h"

#include "notify/senders/post_json.h"
#include "notify/severity.h"

namespace bc::notify::senders {

namespace {

using Json = nlohmann::ordered_json;

class DiscordSender final : public Sender {
 public:
  explicit DiscordSender(SenderEnv env) : env_(std::move(env)) {}
  std::string_view Kind() const override { return "discord"; }

  Status Send(const Context& ctx, const ChannelConfig& cfg, const Notification& n) const override {
    const auto& url = cfg.Get("webhook_url");
    if (url.empty()) return Fail(Error::New("discord: missing webhook_url"));
    std::string title = cfg.Get("device").empty() ? "Brindlecot alert" : cfg.Get("device");
    std::string severity = Upper(n.severity);
    Json fields = Json::array();
    auto field = [&](const char* name, const std::string& value) {
      fields.push_back(Json{{"name", name}, {"value", value}, {"inline", true}});
    };
    field("Severity", severity);
    for (auto [name, key] : {std::pair{"Sensor", "sensor"}, {"Threshold", "threshold"}, {"Actual", "actual"}}) {
      if (!cfg.Get(key).empty()) field(name, cfg.Get(key));
    }
    Json doc{{"content", fmt::format("**[{}]** {}", severity, title)},
             {"embeds", Json::array({Json{{"title", title},
                                          {"description", n.message},
                                          {"color", SeverityStyleOf(n.severity).discord_color},
                                          {"fields", fields},
                                          {"timestamp", WholeSecondsUTC(env_.now())},
                                          {"footer", Json{{"text", "Brindlecot"}}}}})}};
    return PostJson(env_, ctx, url, doc, "discord webhook");
  }

 private:
  SenderEnv env_;
};

}  // namespace

std::unique_ptr<Sender> NewDiscordSender(const SenderEnv& env) {
  return std::make_unique<DiscordSender>(env);
}

}  // namespace bc::notify::senders
