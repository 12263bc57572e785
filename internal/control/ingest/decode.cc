#include "control/ingest/decode.h"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/uuid.h"

namespace bc::control {

namespace {

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Reads an optional text member: absent or null gives nullopt.
std::optional<std::string> OptText(const nlohmann::json& row, const char* key, size_t index,
                                   std::string& err) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    err = fmt::format("row {}: {} must be a string", index, key);
    return std::nullopt;
  }
  std::string v = it->get<std::string>();
  if (HasNul(v)) {
    err = fmt::format("row {}: {} holds a NUL character", index, key);
    return std::nullopt;
  }
  return v;
}

}  // namespace

StatusOr<std::vector<IngestRow>> DecodeBatch(std::string_view body) {
  auto fail = [](std::string text) { return Fail(Error::New("invalid request body: " + text)); };
  if (TrimSpace(body).empty()) return fail("EOF");
  auto parsed = ParseJson(body);
  if (!parsed) return fail(parsed.error().Is(ErrJsonTooDeep()) ? parsed.error().Message() : "malformed JSON");
  const nlohmann::json& doc = *parsed;
  if (!doc.is_array()) return fail("expected a JSON array");
  std::vector<IngestRow> rows;
  rows.reserve(doc.size());
  for (size_t i = 0; i < doc.size(); ++i) {
    const auto& j = doc[i];
    if (!j.is_object()) return fail(fmt::format("row {}: expected a JSON object", i));
    IngestRow r;
    std::string err;
    for (auto [key, out] : {std::pair<const char*, std::string*>{"sensor_id", &r.sensor_id},
                            {"channel", &r.channel}}) {
      auto v = OptText(j, key, i, err);
      if (!err.empty()) return fail(err);
      if (!v || v->empty()) return fail(fmt::format("row {}: {} is required", i, key));
      *out = std::move(*v);
    }
    if (!IsUUID(r.sensor_id)) {
      return fail(fmt::format("row {}: sensor_id {} is not a UUID", i, Quote(r.sensor_id)));
    }
    if (auto it = j.find("value"); it != j.end() && !it->is_null()) {
      if (!it->is_number()) return fail(fmt::format("row {}: value must be a number", i));
      r.value = it->get<double>();
      if (!std::isfinite(r.value)) return fail(fmt::format("row {}: value must be a finite number", i));
    }
    r.unit = OptText(j, "unit", i, err);
    if (err.empty()) r.status = OptText(j, "status", i, err);
    if (err.empty()) r.message = OptText(j, "message", i, err);
    if (!err.empty()) return fail(err);
    if (auto it = j.find("time"); it != j.end() && !it->is_null()) {
      std::optional<Time> t;
      if (it->is_string()) t = ParseRFC3339(it->get<std::string>());
      if (!t) return fail(fmt::format("row {}: time must be an RFC 3339 text", i));
      r.time = *t;
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

StatusOr<std::pair<std::optional<Time>, std::vector<PushSample>>> DecodePush(std::string_view body) {
  auto parsed = ParseJson(body);
  if (!parsed) return Fail(parsed.error());
  const nlohmann::json& doc = *parsed;
  if (!doc.is_object()) return Fail(Error::New("expected a JSON object"));
  std::optional<Time> at;
  if (auto it = doc.find("timestamp"); it != doc.end() && !it->is_null()) {
    if (it->is_string()) at = ParseRFC3339(it->get<std::string>());
    if (!at) return Fail(Error::New("timestamp must be an RFC 3339 text"));
  }
  std::vector<PushSample> samples;
  if (auto it = doc.find("channels"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(Error::New("channels must be an array"));
    for (size_t i = 0; i < it->size(); ++i) {
      const auto& c = (*it)[i];
      if (!c.is_object()) return Fail(Errorf("channels[{}] must be an object", i));
      PushSample s;
      for (const char* key : {"name", "unit", "type"}) {
        auto m = c.find(key);
        if (m == c.end() || m->is_null()) continue;
        if (!m->is_string()) return Fail(Errorf("channels[{}].{} must be a string", i, key));
        std::string v = m->get<std::string>();
        if (HasNul(v)) return Fail(Errorf("channels[{}].{} holds a NUL character", i, key));
        if (std::string_view(key) == "name") s.name = std::move(v);
        if (std::string_view(key) == "unit" && !v.empty()) s.unit = std::move(v);
      }
      if (auto m = c.find("value"); m != c.end() && !m->is_null()) {
        if (!m->is_number()) return Fail(Errorf("channels[{}].value must be a number", i));
        s.value = m->get<double>();
      }
      samples.push_back(std::move(s));
    }
  }
  return std::make_pair(at, std::move(samples));
}

}  // namespace bc::control
