// A plain split of absolute URLs ("scheme://authority/path?query#fragment")
// for the checks and log texts that only need their parts: which scheme,
// which host, whether credentials ride in the authority. Not a validator of
// the whole syntax: the HTTP client parses the URL again when it sends.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bc {

struct URLParts {
  std::string scheme;    // lower case
  std::string userinfo;  // before "@" in the authority; empty when none
  bool has_userinfo = false;
  std::string host;      // the authority without userinfo: host[:port]
  std::string rest;      // path, query and fragment, from the first "/", "?" or "#"
};

// nullopt unless the text starts with a scheme (a letter, then letters,
// digits, "+", "-" or ".") followed by "://".
std::optional<URLParts> SplitURL(std::string_view url);

// "scheme://host" of a URL, leaving out credentials, path and query: the
// form in which log lines and error texts name an address whose path may
// hold a secret. "(invalid URL)" when the text is no absolute URL.
std::string URLForLog(std::string_view url);

}  // namespace bc
