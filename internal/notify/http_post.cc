#include "notify/http_post.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "base/quote.h"
#include "base/strings.h"
#include "base/url.h"

namespace bc::notify {

namespace {

// Lower-case host name of an authority, without port or brackets.
std::string HostName(std::string_view authority) {
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    return ToLower(authority.substr(1, close == std::string_view::npos ? authority.npos : close - 1));
  }
  return ToLower(authority.substr(0, authority.rfind(':')));
}

// Why a URL may not be requested; nullopt when it may.
std::optional<std::string> Refusal(std::string_view url, const std::optional<URLParts>& p) {
  if (!p) return "not an absolute http or https URL";
  if (p->scheme != "http" && p->scheme != "https")
    return "unsupported protocol scheme " + Quote(p->scheme);
  if (p->has_userinfo) return "URL with embedded credentials refused";
  if (p->host.empty()) return "no host in URL";
  if (url.find_first_of(std::string_view("\r\n\0 ", 4)) != std::string_view::npos)
    return "invalid character in URL";
  return std::nullopt;
}

}  // namespace

HttpPoster::HttpPoster(HttpPostOptions opts) : opts_(std::move(opts)) {}

HttpPoster::~HttpPoster() = default;

std::string HttpAnswer::Header(std::string_view lower_name) const {
  for (const auto& [k, v] : headers)
    if (k == lower_name) return v;
  return "";
}

StatusOr<int> HttpPoster::Post(const Context& ctx, std::string_view url, std::string_view body,
                               const std::vector<std::string>& headers) const {
  auto r = Run(ctx, url, body, headers, nullptr, 0);
  if (!r) return Fail(r.error());
  return r->status;
}

StatusOr<HttpAnswer> HttpPoster::Exchange(const Context& ctx, std::string_view url, std::string_view body,
                                          const std::vector<std::string>& headers, size_t max_body) const {
  HttpAnswer answer;
  return Run(ctx, url, body, headers, &answer, max_body);
}

StatusOr<HttpAnswer> HttpPoster::Run(const Context& ctx, std::string_view url, std::string_view body,
                                     const std::vector<std::string>& headers, HttpAnswer* keep,
                                     size_t max_body) const {
  const std::string named = "Post " + Quote(URLForLog(url));
  auto fail = [&](std::string_view why) { return Fail(Errorf("{}: {}", named, why)); };
  auto refuse = [&](std::string_view why) {
    return Fail(Errorf("{}: {}", named, why).WithCode(std::string(kRefusedCode)));
  };
  auto parts = SplitURL(url);
  if (auto why = Refusal(url, parts)) return refuse(*why);
  const std::string origin_host = HostName(parts->host);

  net::HttpRequest req;
  for (const auto& h : headers) {
    auto colon = h.find(':');
    if (colon == std::string::npos) {
      req.headers.emplace_back(h, "");
    } else {
      req.headers.emplace_back(h.substr(0, colon), TrimSpace(std::string_view(h).substr(colon + 1)));
    }
  }
  req.follow_redirects = false;
  req.user_agent = opts_.user_agent;
  req.decode_content = false;
  req.connect_timeout = opts_.connect_timeout;
  req.timeout = opts_.max_time;
  req.ca_file = opts_.ca_file;
  req.keep_headers = keep != nullptr;
  req.keep_limit = keep ? max_body : 0;

  req.url = url;
  bool post = true;
  bool was_https = parts->scheme == "https";
  for (int hop = 0;; ++hop) {
    if (auto err = ctx.Err()) return Fail(Wrapf(*err, "{}: {}", named, err->Message()));
    req.method = post ? "POST" : "GET";
    req.body = post ? std::string(body) : std::string();
    auto r = net::HttpDo(ctx, req, &share_);
    if (r.err || r.body_err) {
      if (auto err = ctx.Err()) return Fail(Wrapf(*err, "{}: {}", named, err->Message()));
      return fail(!r.failure.empty() ? r.failure : (r.err ? r.err : r.body_err)->Message());
    }
    const int status = r.status;
    bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (!redirect || r.redirect_url.empty()) {
      HttpAnswer done;
      if (keep) {
        for (auto& [name, value] : r.headers) done.headers.emplace_back(ToLower(name), std::move(value));
        done.body = std::move(r.body);
        done.truncated = r.body_bytes > static_cast<int64_t>(max_body);
      }
      done.status = status;
      return done;
    }

    if (hop + 1 > opts_.max_redirects)
      return refuse(fmt::format("stopped after {} redirects", opts_.max_redirects));
    std::string next = std::move(r.redirect_url);
    auto np = SplitURL(next);
    if (!np || (np->scheme != "http" && np->scheme != "https"))
      return refuse("redirect to a protocol other than http or https refused");
    if (np->has_userinfo) return refuse("redirect to a URL with embedded credentials refused");
    if (HostName(np->host) != origin_host)
      return refuse("redirect to another host refused (" + URLForLog(next) + ")");
    if (was_https && np->scheme == "http") return refuse("redirect from https to http refused");
    if (opts_.keep_scheme && np->scheme != parts->scheme) return refuse("redirect to another scheme refused");
    was_https = np->scheme == "https";
    if (status != 307 && status != 308) post = false;
    req.url = std::move(next);
  }
}

}  // namespace bc::notify
