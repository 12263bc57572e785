#include "sensor/httpsink/sink.h"

#include <cmath>

#include "base/json.h"
#include "base/timefmt.h"
#include "models/point_json.h"
#include "net/url.h"

namespace bc::httpsink {

using models::UnsupportedValue;

namespace {

// Checks that the request URL parses before anything is sent.
Status CheckURL(const std::string& url) {
  net::Url u;
  if (auto st = u.Parse(url); !st) return Fail(Errorf("parse {}: {}", url, st.error().Message()));
  return Ok();
}

}  // namespace

StatusOr<std::string> BuildBody(const std::vector<models::MetricPoint>& points) {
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
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  return std::unique_ptr<Sink>(new Sink(base_url + "/api/metrics", std::move(api_key), timeout));
}

Sink::~Sink() = default;

Status Sink::Publish(const Context& /*ctx*/, const std::vector<models::MetricPoint>& points) {
  if (points.empty()) return Ok();
  auto body = BuildBody(points);
  if (!body) return Fail(Wrapf(body.error(), "httpsink: marshal: {}", body.error().Message()));
  if (auto st = CheckURL(url_); !st) {
    return Fail(Wrapf(st.error(), "httpsink: build request: {}", st.error().Message()));
  }

  net::HttpRequest req;
  req.method = "POST";
  req.url = url_;
  req.headers = {{"Content-Type", "application/json"}, {"X-API-Key", api_key_}};
  req.body = std::move(*body);
  req.timeout = timeout_;
  req.follow_redirects = false;
  req.user_agent.clear();
  req.decode_content = false;
  auto resp = net::HttpDo(Context::Background(), req, &share_);
  if (!resp.responded || resp.body_err) {
    std::string why = !resp.failure.empty() ? resp.failure : (resp.err ? resp.err : resp.body_err)->Message();
    return Fail(Errorf("httpsink: POST /api/metrics: {}", why));
  }
  if (resp.status < 200 || resp.status > 299) {
    return Fail(Errorf("httpsink: /api/metrics returned {}", resp.status));
  }
  return Ok();
}

}  // namespace bc::httpsink
