#include "notify/senders/post_json.h"

#include "base/json.h"

namespace bc::notify::senders {

Status PostJson(const SenderEnv& env, const Context& ctx, std::string_view url,
                const nlohmann::ordered_json& doc, std::string_view service,
                std::vector<std::string> extra_headers) {
  extra_headers.insert(extra_headers.begin(), "Content-Type: application/json");
  auto status = env.http->Post(ctx, url, DumpJson(doc), extra_headers);
  if (!status) return Fail(status.error());
  if (*status >= 400) return Fail(Errorf("{} returned {}", service, *status));
  return Ok();
}

std::string WholeSecondsUTC(const Time& t) { return FormatRFC3339(Time{t.unix_sec, 0, 0}); }

std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace bc::notify::senders
