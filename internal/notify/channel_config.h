// Notification channel configurations: the seven channel kinds, the decoded
// form that senders read, and the checks that a channel written through the
// API must pass.
//
// A configuration is a JSON object whose members are all texts. A member
// that is absent and one that holds the empty text mean the same.
//
// Thread-safety: stateless functions.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace bc::notify {

// The channel types that the table of channels admits, in lower case.
inline constexpr std::array<std::string_view, 7> kChannelKinds = {
    "email", "slack", "teams", "discord", "pagerduty", "opsgenie", "webhook"};

bool IsChannelKind(std::string_view kind);

class ChannelConfig {
 public:
  ChannelConfig() = default;
  explicit ChannelConfig(std::map<std::string, std::string, std::less<>> members)
      : members_(std::move(members)) {}
  // The member's text; empty when absent.
  const std::string& Get(std::string_view key) const;
  const std::map<std::string, std::string, std::less<>>& members() const { return members_; }

 private:
  std::map<std::string, std::string, std::less<>> members_;
};

// Strict decoding, as every send does it: a JSON object of texts, or JSON
// null (no members). Anything else fails with "invalid config: %s" and the
// decoder's reason ("member \"smtp_port\" is a number, not a text").
StatusOr<ChannelConfig> DecodeChannelConfig(std::string_view json);

// Lenient reading for destinations: text members as they are, every other
// member, and any document that does not decode, as no member.
ChannelConfig ReadChannelConfig(std::string_view json);

// The checks of a channel written through the API, before anything is
// stored: a known kind; a configuration object whose members are all texts;
// addresses ("webhook_url", "url") that are http or https and carry no
// credentials; e-mail settings and service keys without line breaks or
// other control characters (they travel in mail and HTTP headers). Errors are the texts of a 400 answer.
Status ValidateChannelInput(std::string_view kind, std::string_view config_json);

// Removes every character below 32 and the character 127 from a text that
// goes into a mail header; all else, multi-byte characters included, stays.
std::string StripHeader(std::string_view s);

}  // namespace bc::notify
