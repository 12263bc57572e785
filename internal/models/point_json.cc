#include "models/point_json.h"

#include <cmath>

namespace bc::models {

Error UnsupportedValue(double v) {
  const char* text = std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
  return Errorf("json: unsupported value: {}", text);
}

Status CheckFinite(const MetricPoint& p) {
  if (!std::isfinite(p.value)) return Fail(UnsupportedValue(p.value));
  for (const auto& [name, v] : p.channels) {
    if (!std::isfinite(v)) return Fail(UnsupportedValue(v));
  }
  return Ok();
}

StatusOr<std::string> MarshalPoint(const MetricPoint& p) {
  if (auto st = CheckFinite(p); !st) return Fail(st.error());
  if (p.timestamp.offset_sec == 0) return models::ToJson(p);
  MetricPoint utc = p;
  utc.timestamp = p.timestamp.UTC();
  return models::ToJson(utc);
}

StatusOr<std::string> MarshalPoints(const std::vector<MetricPoint>& points) {
  std::string out = "[";
  for (size_t i = 0; i < points.size(); ++i) {
    auto one = MarshalPoint(points[i]);
    if (!one) return Fail(one.error());
    if (i > 0) out += ',';
    out += *one;
  }
  out += ']';
  return out;
}

}  // namespace bc::models
