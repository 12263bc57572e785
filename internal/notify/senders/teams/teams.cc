#include "notify/senders/teams/teams.h"

#include "notify/senders/post_json.h"
#include "notify/severity.h"

namespace bc::notify::senders {

namespace {

using Json = nlohmann::ordered_json;

class TeamsSender final : public Sender {
 public:
  explicit TeamsSender(SenderEnv env) : env_(std::move(env)) {}
  std::string_view Kind() const override { return "teams"; }

  Status Send(const Context& ctx, const ChannelConfig& cfg, const Notification& n) const override {
    const auto& url = cfg.Get("webhook_url");
    if (url.empty()) return Fail(Error::New("teams: missing webhook_url"));
    const auto& style = SeverityStyleOf(n.severity);
    auto or_default = [&](const char* key, const char* fallback) {
      const auto& v = cfg.Get(key);
      return v.empty() ? std::string(fallback) : v;
    };
    Json facts = Json::array();
    auto fact = [&](const char* title, const std::string& value) {
      facts.push_back(Json{{"title", title}, {"value", value}});
    };
    if (!cfg.Get("sensor").empty()) fact("Sensor", cfg.Get("sensor"));
    fact("Severity", Upper(n.severity));
    fact("Triggered", WholeSecondsUTC(env_.now()));
    if (!cfg.Get("threshold").empty()) fact("Threshold", cfg.Get("threshold"));
    if (!cfg.Get("actual").empty()) fact("Actual", cfg.Get("actual"));

    Json card{
        {"$schema", "http://adaptivecards.io/schemas/adaptive-card.json"},
        {"type", "AdaptiveCard"},
        {"version", "1.4"},
        {"accentColor", style.teams_color},
        {"body",
         Json::array({Json{{"type", "Container"},
                           {"style", style.teams_style},
                           {"bleed", true},
                           {"items", Json::array({Json{{"type", "TextBlock"},
                                                       {"text", or_default("device", "Brindlecot alert")},
                                                       {"weight", "Bolder"},
                                                       {"size", "Large"},
                                                       {"wrap", true}},
                                                  Json{{"type", "TextBlock"},
                                                       {"text", n.message},
                                                       {"wrap", true},
                                                       {"spacing", "Small"}}})}},
                      Json{{"type", "FactSet"}, {"facts", facts}}})},
        {"actions", Json::array({Json{{"type", "Action.OpenUrl"},
                                      {"title", "View in Brindlecot"},
                                      {"url", or_default("brindlecot_url", "/alerts")}}})}};
    Json doc{{"type", "message"},
             {"attachments", Json::array({Json{{"contentType", "application/vnd.microsoft.card.adaptive"},
                                               {"contentUrl", nullptr},
                                               {"content", card}}})}};
    return PostJson(env_, ctx, url, doc, "teams webhook");
  }

 private:
  SenderEnv env_;
};

}  // namespace

std::unique_ptr<Sender> NewTeamsSender(const SenderEnv& env) { return std::make_unique<TeamsSender>(env); }

}  // namespace bc::notify::senders
