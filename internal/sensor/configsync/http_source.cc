#include "sensor/configsync/http_source.h"

#include "base/json.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace bc::configsync {

using namespace std::chrono_literals;

namespace {

constexpr long kRequestTimeoutMs = 15'000;
// A check list larger than this is not a check list.
constexpr size_t kMaxBody = 64u << 20;

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Body {
  std::string data;
  bool too_large = false;
};

size_t OnData(char* ptr, size_t size, size_t n, void* user) {
  auto* b = static_cast<Body*>(user);
  size_t len = size * n;
  if (b->data.size() + len > kMaxBody) {
    b->too_large = true;
    return 0;  // aborts the transfer
  }
  b->data.append(ptr, len);
  return len;
}

struct Response {
  long status = 0;
  std::string body;
};

// One GET bound to `ctx`: the transfer runs in a multi handle whose poll is
// woken when the context ends. Redirects are not followed, so the API key
// never travels to another address. Failures to set the request up come
// back in `build_err`, failures of the transfer as the error.
StatusOr<Response> HTTPGet(const Context& ctx, const std::string& url,
                           const std::vector<std::string>& headers,
                           std::optional<Error>& build_err) {
  static CurlGlobal global;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  auto build_fail = [&](const char* what) {
    build_err = Error::New(what);
    return Fail(*build_err);
  };
  if (!easy || !multi) return build_fail("curl init failed");
  std::unique_ptr<curl_slist, SlistDeleter> hdrs;
  for (const auto& h : headers) {
    auto* l = curl_slist_append(hdrs.get(), h.c_str());
    if (!l) return build_fail("out of memory");
    hdrs.release();
    hdrs.reset(l);
  }
  Body body;
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "brindlecot-sensor");
  if (hdrs) curl_easy_setopt(e, CURLOPT_HTTPHEADER, hdrs.get());

  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) return build_fail("curl multi add failed");
  std::atomic<bool> cancelled{false};
  CURLM* m = multi.get();
  auto hook = ctx.OnCancel([&] {
    cancelled = true;
    curl_multi_wakeup(m);
  });
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (cancelled) break;
    curl_multi_poll(m, nullptr, 0, 1000, nullptr);
  }
  hook.Reset();
  curl_multi_remove_handle(m, e);

  if (!finished) {
    if (auto err = ctx.Err()) return Fail(*err);
    return Fail(Error::New("transfer failed"));
  }
  if (result != CURLE_OK) {
    if (body.too_large) return Fail(Errorf("response body larger than {} bytes", kMaxBody));
    return Fail(Error::New(curl_easy_strerror(result)));
  }
  Response resp;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &resp.status);
  resp.body = std::move(body.data);
  return resp;
}

// A member that must be a text when present; null counts as absent.
bool ReadText(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

StatusOr<std::vector<sensor::CheckConfig>> DecodeCheckList(std::string_view body) {
  // A recursive parser would run out of stack on a hostile nesting.
  if (auto st = CheckJsonDepth(body); !st) return Fail(st.error());
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::New(e.what()));
  }
  if (!doc.is_array()) return Fail(Error::New("expected a JSON array of checks"));
  std::vector<sensor::CheckConfig> out;
  out.reserve(doc.size());
  for (size_t i = 0; i < doc.size(); ++i) {
    const auto& el = doc[i];
    if (el.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!el.is_object()) return Fail(Errorf("element {}: expected an object", i));
    sensor::CheckConfig c;
    std::string device_id;
    if (!ReadText(el, "device_id", device_id) || !ReadText(el, "sensor_id", c.sensor_id) ||
        !ReadText(el, "plugin_name", c.plugin) || !ReadText(el, "target", c.target)) {
      return Fail(Errorf("element {}: a member that must be a text is not", i));
    }
    if (auto p = el.find("params"); p != el.end() && !p->is_null()) {
      if (!p->is_object()) return Fail(Errorf("element {}: \"params\" is not an object", i));
      for (auto it = p->begin(); it != p->end(); ++it) {
        if (!it->is_string()) {
          return Fail(Errorf("element {}: parameter {} is not a text", i, it.key()));
        }
        c.params[it.key()] = it->get<std::string>();
      }
    }
    if (auto iv = el.find("interval_seconds"); iv != el.end() && !iv->is_null()) {
      if (!iv->is_number_integer()) {
        return Fail(Errorf("element {}: \"interval_seconds\" is not a whole number", i));
      }
      // Far beyond any sensible interval; keeps the conversion in range.
      constexpr int64_t kMaxSeconds = int64_t{1} << 32;
      const int64_t secs = iv->is_number_unsigned()
                               ? static_cast<int64_t>(std::min<uint64_t>(iv->get<uint64_t>(),
                                                                         kMaxSeconds))
                               : iv->get<int64_t>();
      c.interval = std::chrono::seconds(std::clamp<int64_t>(secs, -kMaxSeconds, kMaxSeconds));
    }
    out.push_back(std::move(c));
  }
  return out;
}

HTTPSource::HTTPSource(std::string control_url, std::string api_key, std::string node_id)
    : control_url_(std::move(control_url)),
      api_key_(std::move(api_key)),
      node_id_(std::move(node_id)) {}

StatusOr<std::vector<sensor::CheckConfig>> HTTPSource::Fetch(const Context& ctx) {
  const std::string url = control_url_ + "/api/sensors?sensor_node_id=" + node_id_;
  std::vector<std::string> headers;
  if (!api_key_.empty()) headers.push_back("X-API-Key: " + api_key_);
  std::optional<Error> build_err;
  auto resp = HTTPGet(ctx, url, headers, build_err);
  if (build_err) return Fail(Error::Wrap("build request", *build_err));
  if (!resp) return Fail(Wrapf(resp.error(), "GET {}: {}", url, resp.error().Message()));
  if (resp->status == 200) {
    auto list = DecodeCheckList(resp->body);
    if (!list) return Fail(Error::Wrap("decode response", list.error()));
    return list;
  }
  if (resp->status == 401 || resp->status == 403) {
    return Fail(Errorf("auth error {} from control (check CONTROL_API_KEY)", resp->status));
  }
  return Fail(Errorf("unexpected status {} from control", resp->status));
}

}  // namespace bc::configsync
