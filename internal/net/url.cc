#include "net/url.h"

#include <curl/curl.h>

#include <mutex>

namespace bc::net {

namespace {

CURLU* U(void* p) { return static_cast<CURLU*>(p); }

std::string Get(void* u, CURLUPart what, unsigned flags = 0) {
  char* s = nullptr;
  if (curl_url_get(U(u), what, &s, flags) != CURLUE_OK) return {};
  std::string out = s ? std::string(s) : std::string();
  curl_free(s);
  return out;
}

}  // namespace

Url::Url() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
  u_ = curl_url();
}

Url::~Url() { curl_url_cleanup(U(u_)); }

Status Url::Parse(const std::string& url) {
  if (u_ == nullptr) return Fail(Error::New("out of memory"));
  if (CURLUcode rc = curl_url_set(U(u_), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return Fail(Error::New(curl_url_strerror(rc)));
  }
  return Ok();
}

std::string Url::Scheme() const { return Get(u_, CURLUPART_SCHEME); }
std::string Url::Host() const { return Get(u_, CURLUPART_HOST); }
std::string Url::Port() const { return Get(u_, CURLUPART_PORT, CURLU_DEFAULT_PORT); }
std::string Url::Path() const { return Get(u_, CURLUPART_PATH); }
std::string Url::Full() const { return Get(u_, CURLUPART_URL); }

bool Url::SetPath(const std::string& path) {
  return curl_url_set(U(u_), CURLUPART_PATH, path.c_str(), 0) == CURLUE_OK;
}

bool Url::SetQuery(const std::optional<std::string>& query) {
  return curl_url_set(U(u_), CURLUPART_QUERY, query ? query->c_str() : nullptr, 0) == CURLUE_OK;
}

bool Url::ClearFragment() { return curl_url_set(U(u_), CURLUPART_FRAGMENT, nullptr, 0) == CURLUE_OK; }

}  // namespace bc::net
