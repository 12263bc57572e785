#include "notify/http_post.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "base/quote.h"
#include "base/strings.h"
#include "base/url.h"
#include "notify/curl_transfer.h"

namespace bc::notify {

namespace {

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// What the callbacks of one hop collect when the answer is kept.
struct Collect {
  HttpAnswer* answer;
  size_t max_body;
};

size_t KeepBody(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Collect*>(user);
  size_t len = size * n;
  size_t room = c->max_body - std::min(c->max_body, c->answer->body.size());
  c->answer->body.append(data, std::min(room, len));
  if (len > room) c->answer->truncated = true;
  return len;
}

size_t KeepHeader(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Collect*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {  // a new response head (after 1xx, say)
    c->answer->headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    c->answer->headers.emplace_back(ToLower(TrimSpace(line.substr(0, colon))),
                                    std::string(TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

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

HttpPoster::HttpPoster(HttpPostOptions opts) : opts_(std::move(opts)) {
  CurlGlobalInit();
  share_ = curl_share_init();
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &HttpPoster::Lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HttpPoster::Unlock);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpPoster::~HttpPoster() { curl_share_cleanup(share_); }

void HttpPoster::Lock(CURLSH*, int data, int, void* self) {
  static_cast<HttpPoster*>(self)->locks_[static_cast<unsigned>(data) % 8].lock();
}

void HttpPoster::Unlock(CURLSH*, int data, void* self) {
  static_cast<HttpPoster*>(self)->locks_[static_cast<unsigned>(data) % 8].unlock();
}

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

  std::unique_ptr<curl_slist, SlistFree> list;
  for (const auto& h : headers) list.reset(curl_slist_append(list.release(), h.c_str()));
  list.reset(curl_slist_append(list.release(), "Expect:"));

  std::string current(url);
  bool post = true;
  bool was_https = parts->scheme == "https";
  for (int hop = 0;; ++hop) {
    std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    if (!easy) return fail("curl_easy_init failed");
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, current.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SHARE, share_);
    curl_easy_setopt(e, CURLOPT_USERAGENT, opts_.user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(opts_.max_time.count()));
    if (!opts_.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, opts_.ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
    Collect collect{keep, max_body};
    if (keep) {
      keep->headers.clear();
      keep->body.clear();
      keep->truncated = false;
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &KeepBody);
      curl_easy_setopt(e, CURLOPT_WRITEDATA, &collect);
      curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &KeepHeader);
      curl_easy_setopt(e, CURLOPT_HEADERDATA, &collect);
    } else {
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Discard);
    }
    if (post) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    } else {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }
    auto r = PerformTransfer(ctx, e);
    if (r.ctx_err) return Fail(Wrapf(*r.ctx_err, "{}: {}", named, r.ctx_err->Message()));
    if (r.code != CURLE_OK) return fail(r.detail);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    char* location = nullptr;
    curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location);
    if (!redirect || location == nullptr) {
      HttpAnswer done;
      if (keep) done = std::move(*keep);
      done.status = static_cast<int>(status);
      return done;
    }

    if (hop + 1 > opts_.max_redirects)
      return refuse(fmt::format("stopped after {} redirects", opts_.max_redirects));
    std::string next(location);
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
    current = std::move(next);
  }
}

}  // namespace bc::notify
