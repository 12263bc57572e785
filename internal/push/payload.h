// The browser push message: the small JSON object that the dashboard's
// service worker shows as a notification, with its members in this order
// and all of them always written: "title", "body", "url", "severity",
// "tag" (the sensor: a newer notification replaces an older one) and
// "timestamp" (whole seconds since the Unix epoch).
//
// Thread-safety: stateless.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/models.h"

namespace bc::push {

struct AlertPayload {
  std::string title;
  std::string body;
  std::string url;
  std::string severity;
  std::string tag;
  int64_t timestamp = 0;
};

std::string EncodePayload(const AlertPayload& p);
// nullopt unless `json` is an object whose members of these names have the
// right types (absent members stay empty).
std::optional<AlertPayload> DecodePayload(std::string_view json);

// The message of an alert: title the device's name (else "Brindlecot
// alert"), body the alert's message (else the sensor's name), url
// "/monitor?alert_id=" + id, the alert's severity, tag the sensor's id, and
// `now` as time stamp. `device` and `sensor` may be null.
std::string BuildAlertPayload(const models::Alert& alert, const models::Device* device,
                              const models::Sensor* sensor, int64_t now_unix);
std::string BuildAlertPayload(const models::Alert& alert, const models::Device* device,
                              const models::Sensor* sensor);

// The fixed message of the push test route (123 bytes).
inline constexpr std::string_view kTestPayload =
    R"({"title":"Brindlecot test","body":"Push delivery confirmed.","url":"/monitor","severity":"info","tag":"test","timestamp":0})";

// A message shrunk for a push service that found it too large: a body above
// 80 bytes is cut to 80 bytes plus "…"; when that is still above `limit`,
// url and tag are emptied too (the result may still exceed the limit). A
// text that is no message is only cut to `limit` bytes.
std::string TruncatePayload(std::string_view payload, size_t limit);

}  // namespace bc::push
