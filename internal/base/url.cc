#include "base/url.h"

#include "base/strings.h"

namespace bc {

std::optional<URLParts> SplitURL(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view scheme = url.substr(0, sep);
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(scheme[0])) return std::nullopt;
  for (char c : scheme) {
    if (!(alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return std::nullopt;
  }
  URLParts p;
  p.scheme = ToLower(scheme);
  std::string_view after = url.substr(sep + 3);
  auto end = after.find_first_of("/?#");
  std::string_view authority = after.substr(0, end);
  if (end != std::string_view::npos) p.rest = std::string(after.substr(end));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    p.has_userinfo = true;
    p.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  p.host = std::string(authority);
  return p;
}

std::string URLForLog(std::string_view url) {
  auto p = SplitURL(url);
  if (!p) return "(invalid URL)";
  return p->scheme + "://" + p->host;
}

}  // namespace bc
