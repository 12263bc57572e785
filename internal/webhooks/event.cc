#include "webhooks/event.h"

#include <cmath>

#include "base/json.h"

namespace bc::webhooks {

namespace {

std::optional<Error> CheckFinite(double v) {
  if (std::isnan(v)) return Error::New("json: unsupported value: NaN");
  if (std::isinf(v)) return Error::New(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  return std::nullopt;
}

JsonWriter& OmitEmpty(JsonWriter& w, std::string_view key, const std::string& v) {
  return v.empty() ? w : w.Str(key, v);
}

JsonWriter& OmitZero(JsonWriter& w, std::string_view key, double v) {
  return v == 0 ? w : w.Key(key).Double(v);
}

}  // namespace

StatusOr<std::string> EncodeEvent(const AlertEvent& e) {
  for (double v : {e.alert.value, e.alert.threshold}) {
    if (auto err = CheckFinite(v)) return Fail(*err);
  }
  const AlertPayload& a = e.alert;
  JsonWriter w;
  w.BeginObject().Str("event", e.event).Key("timestamp").Time(e.timestamp).Str("tenant_id", e.tenant_id);
  w.Key("alert").BeginObject().Str("id", a.id);
  OmitEmpty(w, "sensor_name", a.sensor_name);
  OmitEmpty(w, "device_name", a.device_name);
  OmitEmpty(w, "device_address", a.device_address);
  OmitEmpty(w, "status", a.status);
  w.Str("severity", a.severity);
  OmitEmpty(w, "message", a.message);
  OmitZero(w, "value", a.value);
  OmitZero(w, "threshold", a.threshold);
  OmitEmpty(w, "unit", a.unit);
  w.EndObject().EndObject();
  return w.Take();
}

std::string TestEventBody(const Time& now) {
  JsonWriter w;
  w.BeginObject()
      .Str("event", "test")
      .Str("message", "This is a test webhook from Brindlecot")
      .Key("timestamp")
      .Time(now.UTC())
      .EndObject();
  return w.Take();
}

}  // namespace bc::webhooks
