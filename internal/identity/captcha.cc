#include "identity/captcha.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "net/httpclient.h"

namespace bc::identity {

namespace {

// Form encoding of one value: unreserved characters stay, a blank becomes
// "+", everything else "%XX".
std::string FormEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string CaptchaTokenFromBody(std::string_view body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return "";
  auto text = [&](const char* key) -> std::string {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string token = text("cf-turnstile-response");
  return token.empty() ? text("turnstileToken") : token;
}

bool CaptchaVerifier::Verify(const Context& ctx, std::string_view secret, std::string_view token,
                             std::string_view remote_ip) const {
  if (TrimSpace(token).empty()) return false;
  net::HttpRequest req;
  req.method = "POST";
  req.url = opts_.verify_url;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // Fields in sorted order, remoteip left out when unknown.
  if (!remote_ip.empty()) req.body = "remoteip=" + FormEscape(remote_ip) + "&";
  req.body += "response=" + FormEscape(token) + "&secret=" + FormEscape(secret);
  req.timeout = opts_.timeout;
  req.follow_redirects = false;
  req.ca_file = opts_.ca_file;
  req.keep_limit = 64 << 10;
  req.stop_at_limit = true;
  if (!net::CheckRequest(req)) return false;
  auto resp = net::HttpDo(ctx, req);
  if (!resp.responded || resp.err || resp.body_err || resp.status != 200) return false;
  auto doc = nlohmann::json::parse(resp.body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  auto ok = doc.find("success");
  return ok != doc.end() && ok->is_boolean() && ok->get<bool>();
}

}  // namespace bc::identity
