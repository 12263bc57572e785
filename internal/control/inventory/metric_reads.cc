// The metric read routes: a sensor's samples in an RFC 3339 window, in the
// last `hours` hours, and its newest sample of the last day.
#include <cctype>
#include <limits>
#include <optional>

#include "control/api/bind.h"
#include "control/inventory/metric_window.h"
#include "control/server.h"
#include "db/metrics.h"
#include "models/json.h"

namespace bc::control {

int64_t ParseHours(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return 1;
  // Saturates instead of overflowing; HoursBefore clamps the span.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t n = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    const int d = text[i] - '0';
    n = n > (kMax - d) / 10 ? kMax : n * 10 + d;
  }
  if (negative || n < 1) return 1;
  return n;
}

Time HoursBefore(const Time& end, int64_t hours) {
  const int64_t max_hours = (end.unix_sec - Time::kZeroUnix) / 3600;
  if (hours >= max_hours) return Time{};
  return Time{end.unix_sec - hours * 3600, end.nsec, 0};
}

namespace {

// The query of the request's tenant for the sensor in path parameter
// `param`, over every channel unless "channel" names one. Answers and gives
// nullopt when the tenant or the sensor id is missing or malformed.
std::optional<models::MetricQuery> BaseQuery(const http::Request& req, http::Response& res,
                                             const char* param) {
  auto tenant = RequestTenant(req, res);
  if (!tenant) return std::nullopt;
  auto sensor = RequireUUID(res, req.Param(param), "sensor id");
  if (!sensor) return std::nullopt;
  models::MetricQuery q;
  q.tenant_id = std::move(*tenant);
  q.sensor_id = std::move(*sensor);
  q.channel = req.Query("channel");
  return q;
}

// Reads an optional RFC 3339 bound; answers 400 with `message` when it does
// not parse.
bool ReadBound(const http::Request& req, http::Response& res, const char* name, const Time& fallback,
               const char* message, Time& out) {
  std::string text = req.Query(name);
  if (text.empty()) {
    out = fallback;
    return true;
  }
  auto t = ParseRFC3339(text);
  if (!t) {
    res.Error(400, message);
    return false;
  }
  out = *t;
  return true;
}

}  // namespace

void Server::HandleMetricQuery(http::Request& req, http::Response& res) {
  auto q = BaseQuery(req, res, "sensorId");
  if (!q) return;
  const Time now = Time::Now();
  if (!ReadBound(req, res, "start", HoursBefore(now, 1), "invalid start time; use RFC3339",
                 q->start) ||
      !ReadBound(req, res, "end", now, "invalid end time; use RFC3339", q->end)) {
    return;
  }
  auto samples = db::MetricQuery(*db_, req.ctx, *q);
  if (!samples) return AnswerStoreError(req, res, samples.error());
  res.JSONText(200, models::ToJsonList(*samples));
}

void Server::HandleMetricQueryV1(http::Request& req, http::Response& res) {
  auto q = BaseQuery(req, res, "sensorID");
  if (!q) return;
  auto hours = req.QueryValue("hours");
  q->end = Time::Now();
  q->start = HoursBefore(q->end, ParseHours(hours.value_or("1")));
  auto samples = db::MetricQuery(*db_, req.ctx, *q);
  if (!samples) return AnswerStoreError(req, res, samples.error());
  res.JSONText(200, models::ToJsonList(*samples));
}

void Server::HandleMetricLatest(http::Request& req, http::Response& res) {
  auto q = BaseQuery(req, res, "sensorID");
  if (!q) return;
  q->end = Time::Now();
  q->start = HoursBefore(q->end, 24);
  auto samples = db::MetricQuery(*db_, req.ctx, *q);
  if (!samples) return AnswerStoreError(req, res, samples.error());
  if (samples->empty()) {
    res.Error(404, "no metrics found");
    return;
  }
  // The store gives the window oldest first: the newest sample is the last.
  res.JSONText(200, models::ToJson(samples->back()));
}

}  // namespace bc::control
