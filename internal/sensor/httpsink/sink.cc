#include "sensor/httpsink/sink.h"

#include <cmath>
#include <mutex>

#include <curl/curl.h>

#include "base/json.h"
#include "base/timefmt.h"
#include "models/point_json.h"

namespace bc::httpsink {

using buffer::UnsupportedValue;

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t Discard(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

// Checks that the request URL parses before anything is sent.
Status CheckURL(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return Fail(Error::New("out of memory"));
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return Fail(Errorf("parse {}: {}", url, curl_url_strerror(rc)));
  return Ok();
}

}  // namespace

StatusOr<std::string> BuildBody(const std::vector<metrics::MetricPoint>& points) {
  JsonWriter w;
  w.BeginArray();
  for (const auto& p : points) {
    if (!std::isfinite(p.value)) return Fail(UnsupportedValue(p.value));
    std::string time = FormatRFC3339(p.timestamp.UTC());
    w.BeginObject()
        .Str("sensor_id", p.sensor_id)
        .Str("channel", "value")
        .Key("value").Double(p.value);
    if (!p.unit.empty()) w.Str("unit", p.unit);
    w.Str("time", time);
    if (!p.status.empty()) w.Str("status", p.status);
    if (!p.message.empty()) w.Str("message", p.message);
    w.EndObject();
    for (const auto& [name, v] : p.channels) {
      if (name.empty() || name == "value") continue;
      if (!std::isfinite(v)) return Fail(UnsupportedValue(v));
      w.BeginObject()
          .Str("sensor_id", p.sensor_id)
          .Str("channel", name)
          .Key("value").Double(v)
          .Str("time", time)
          .EndObject();
    }
  }
  w.EndArray();
  return w.Take();
}

std::unique_ptr<Sink> Sink::New(std::string base_url, std::string api_key,
                                std::chrono::milliseconds timeout) {
  GlobalInit();
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  return std::unique_ptr<Sink>(new Sink(base_url + "/api/metrics", std::move(api_key), timeout));
}

Sink::~Sink() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* Sink::TakeHandle() {
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void Sink::ReturnHandle(void* h) {
  std::lock_guard lk(mu_);
  idle_.push_back(h);
}

Status Sink::Publish(const Context& /*ctx*/, const std::vector<metrics::MetricPoint>& points) {
  if (points.empty()) return Ok();
  auto body = BuildBody(points);
  if (!body) return Fail(Wrapf(body.error(), "httpsink: marshal: {}", body.error().Message()));
  if (auto st = CheckURL(url_); !st) {
    return Fail(Wrapf(st.error(), "httpsink: build request: {}", st.error().Message()));
  }

  CURL* h = static_cast<CURL*>(TakeHandle());
  if (h == nullptr) return Fail(Error::New("httpsink: build request: curl_easy_init failed"));
  std::string api_key_header = "X-API-Key: " + api_key_;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, api_key_header.c_str());
  // libcurl adds "Expect: 100-continue" to larger bodies; the server does not
  // need the extra round trip.
  headers = curl_slist_append(headers, "Expect:");
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Discard);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  curl_slist_free_all(headers);
  ReturnHandle(h);

  if (rc != CURLE_OK) {
    std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return Fail(Errorf("httpsink: POST /api/metrics: {}", why));
  }
  if (status < 200 || status > 299) {
    return Fail(Errorf("httpsink: /api/metrics returned {}", status));
  }
  return Ok();
}

}  // namespace bc::httpsink
