// Sink: the agent's HTTP metric transport. It turns metric points into
// measurement rows (one for the main value, one per further named channel)
// and posts them as one JSON array to the control server's
// POST <base>/api/metrics with the sensor API key in "X-API-Key".
//
// Row members in order: sensor_id, channel ("value" for the main row),
// value, unit, time (RFC 3339 in UTC), status, message; unit, status and
// message only on the main row and only when not empty. Channel entries with
// an empty name or the name "value" are not sent.
//
// The sink keeps nothing: a post that fails loses its points and the error
// goes back to the caller. Each request has an overall time-out of 15
// seconds of its own and is not tied to the caller's context, so a shutdown
// does not cut off a post in flight.
//
// Thread-safety: Publish may be called from many threads at once; the
// requests share their open connections through the sink's HttpShare.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "models/metric_point.h"
#include "net/httpclient.h"

namespace bc::httpsink {

inline constexpr std::chrono::milliseconds kRequestTimeout{15'000};

// The JSON array of rows for the points. Error: "json: unsupported value:
// ..." for a number that is not finite.
StatusOr<std::string> BuildBody(const std::vector<models::MetricPoint>& points);

class Sink {
 public:
  // `base_url` is the control server's base URL; trailing "/" are dropped.
  // `timeout` is the overall time-out of one request.
  static std::unique_ptr<Sink> New(std::string base_url, std::string api_key,
                                   std::chrono::milliseconds timeout = kRequestTimeout);
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Posts the points' rows in one request. An empty list succeeds without a
  // request. Errors: "httpsink: marshal: <cause>", "httpsink: build request:
  // <cause>", "httpsink: POST /api/metrics: <cause>" (transport failure or
  // time-out), "httpsink: /api/metrics returned <status>" (any status outside
  // 200-299). `ctx` is not used for the request (see above).
  Status Publish(const Context& ctx, const std::vector<models::MetricPoint>& points);

  const std::string& url() const { return url_; }

 private:
  Sink(std::string url, std::string api_key, std::chrono::milliseconds timeout)
      : url_(std::move(url)), api_key_(std::move(api_key)), timeout_(timeout) {}

  const std::string url_;  // without trailing "/"
  const std::string api_key_;
  const std::chrono::milliseconds timeout_;
  net::HttpShare share_;
};

}  // namespace bc::httpsink
