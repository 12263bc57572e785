#include "notify/senders/opsgenie/opsgenie.h"

#include <algorithm>
#include <optional>

#include "base/strings.h"
#include "notify/senders/post_json.h"
#include "notify/severity.h"

namespace bc::notify::senders {

namespace {

using Json = nlohmann::ordered_json;

// The alias of the create request: the configured one, unchanged, else
// "brindlecot-" and the message in lower case with blanks as hyphens, cut to
// 255 bytes.
std::string Alias(const ChannelConfig& cfg, std::string_view message) {
  if (!cfg.Get("alias").empty()) return cfg.Get("alias");
  std::string alias = "brindlecot-" + ToLower(message);
  for (auto& c : alias)
    if (c == ' ') c = '-';
  if (alias.size() > 255) alias.resize(255);
  return alias;
}

// One path segment, percent-encoded: everything but RFC 3986's unreserved
// characters and the sub-delimiters, ":" and "@".
std::string EscapeSegment(std::string_view s) {
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@";
  std::string out;
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 kKeep.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The key travels in a header line: no control character may end it early.
std::optional<Error> CheckKey(const std::string& key) {
  if (key.empty()) return Error::New("opsgenie: missing api_key");
  if (std::any_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) < 32 || c == 127; }))
    return Error::New("opsgenie: api_key holds control characters");
  return std::nullopt;
}

class OpsgenieSender final : public Sender {
 public:
  explicit OpsgenieSender(SenderEnv env) : env_(std::move(env)) {}
  std::string_view Kind() const override { return "opsgenie"; }

  Status Send(const Context& ctx, const ChannelConfig& cfg, const Notification& n) const override {
    const auto& key = cfg.Get("api_key");
    if (auto e = CheckKey(key)) return Fail(*e);
    auto or_default = [&](const char* k, std::string fallback) {
      return cfg.Get(k).empty() ? fallback : cfg.Get(k);
    };
    Json doc{{"message", n.message.substr(0, std::min<size_t>(n.message.size(), 130))},
             {"description", n.message},
             {"alias", Alias(cfg, n.message)},
             {"priority", or_default("priority", SeverityStyleOf(n.severity).opsgenie)},
             {"source", or_default("source", "brindlecot")},
             {"tags", Json::array({"brindlecot", n.severity})},
             {"details", Json{{"severity", n.severity}}}};
    if (!cfg.Get("team").empty()) {
      doc["responders"] = Json::array({Json{{"type", "team"}, {"name", cfg.Get("team")}}});
    }
    return PostJson(env_, ctx, Base(cfg) + "/v2/alerts", doc, "opsgenie", {"Authorization: GenieKey " + key});
  }

  Status Resolve(const Context& ctx, const ChannelConfig& cfg, const Notification& recovery,
                 std::string_view fired_message) const override {
    const auto& key = cfg.Get("api_key");
    if (auto e = CheckKey(key)) return Fail(*e);
    Json doc{{"source", "brindlecot"}, {"note", recovery.message}};
    std::string url = Base(cfg) + "/v2/alerts/" + EscapeSegment(Alias(cfg, fired_message)) +
                      "/close?identifierType=alias";
    return PostJson(env_, ctx, url, doc, "opsgenie", {"Authorization: GenieKey " + key});
  }

 private:
  const std::string& Base(const ChannelConfig& cfg) const {
    return EqualFold(cfg.Get("region"), "eu") ? env_.services.opsgenie_eu : env_.services.opsgenie_us;
  }
  SenderEnv env_;
};

}  // namespace

std::unique_ptr<Sender> NewOpsgenieSender(const SenderEnv& env) {
  return std::make_unique<OpsgenieSender>(env);
}

}  // namespace bc::notify::senders
