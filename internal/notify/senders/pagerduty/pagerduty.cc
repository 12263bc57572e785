#include "notify/senders/pagerduty/pagerduty.h"

#include "notify/senders/post_json.h"
#include "notify/severity.h"

namespace bc::notify::senders {

namespace {

using Json = nlohmann::ordered_json;

class PagerDutySender final : public Sender {
 public:
  explicit PagerDutySender(SenderEnv env) : env_(std::move(env)) {}
  std::string_view Kind() const override { return "pagerduty"; }

  Status Send(const Context& ctx, const ChannelConfig& cfg, const Notification& n) const override {
    const auto& key = cfg.Get("routing_key");
    if (key.empty()) return Fail(Error::New("pagerduty: missing routing_key"));
    Json doc{{"routing_key", key}, {"event_action", "trigger"}};
    // The alert's id as deduplication key: re-notifications of one alert
    // join its incident, and its recovery can resolve it. A test has no
    // alert and leaves the key to PagerDuty.
    if (!n.meta.alert_id.empty()) doc["dedup_key"] = n.meta.alert_id;
    doc["payload"] = Json{{"summary", n.message},
                          {"severity", SeverityStyleOf(n.severity).pagerduty},
                          {"source", "brindlecot"}};
    return Post(ctx, doc);
  }

  Status Resolve(const Context& ctx, const ChannelConfig& cfg, const Notification& recovery,
                 std::string_view fired_message) const override {
    if (recovery.meta.alert_id.empty()) return Sender::Resolve(ctx, cfg, recovery, fired_message);
    const auto& key = cfg.Get("routing_key");
    if (key.empty()) return Fail(Error::New("pagerduty: missing routing_key"));
    Json doc{{"routing_key", key}, {"event_action", "resolve"}, {"dedup_key", recovery.meta.alert_id}};
    return Post(ctx, doc);
  }

 private:
  Status Post(const Context& ctx, const Json& doc) const {
    return PostJson(env_, ctx, env_.services.pagerduty + "/v2/enqueue", doc, "pagerduty");
  }
  SenderEnv env_;
};

}  // namespace

std::unique_ptr<Sender> NewPagerDutySender(const SenderEnv& env) {
  return std::make_unique<PagerDutySender>(env);
}

}  // namespace bc::notify::senders
