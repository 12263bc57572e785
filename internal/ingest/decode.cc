#include "ingest/decode.h"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/uuid.h"

namespace bc::ingest {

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

// The common batch read without building a document: an array of objects
// whose members are the row's own, each named once, with texts of printable
// ASCII without escapes and plain numbers, every row valid. Anything else
// gives nullopt and is read by the general decoder below, which alone words
// the refusals, so both give the same rows for what this one accepts.
class FastBatchReader {
 public:
  explicit FastBatchReader(std::string_view s) : s_(s) {}

  std::optional<std::vector<IngestRow>> Read() {
    std::vector<IngestRow> rows;
    Space();
    if (!Eat('[')) return std::nullopt;
    Space();
    if (Eat(']')) return End() ? std::optional(std::move(rows)) : std::nullopt;
    for (;;) {
      Space();
      IngestRow r;
      if (!Row(r)) return std::nullopt;
      rows.push_back(std::move(r));
      Space();
      if (Eat(',')) continue;
      if (Eat(']')) break;
      return std::nullopt;
    }
    if (!End()) return std::nullopt;
    return rows;
  }

 private:
  enum Member { kSensor, kChannel, kValue, kUnit, kTime, kStatus, kMessage, kMembers };

  bool Row(IngestRow& r) {
    if (!Eat('{')) return false;
    bool seen[kMembers] = {};
    std::optional<std::string_view> time;
    Space();
    if (Eat('}')) return false;  // no sensor_id: the general decoder words it
    for (;;) {
      Space();
      std::string_view key;
      if (!Text(key)) return false;
      Space();
      if (!Eat(':')) return false;
      Space();
      Member m;
      if (key == "sensor_id") m = kSensor;
      else if (key == "channel") m = kChannel;
      else if (key == "value") m = kValue;
      else if (key == "unit") m = kUnit;
      else if (key == "time") m = kTime;
      else if (key == "status") m = kStatus;
      else if (key == "message") m = kMessage;
      else return false;
      if (seen[m]) return false;
      seen[m] = true;
      if (Null()) {
        if (m == kSensor || m == kChannel) return false;
      } else if (m == kValue) {
        if (!Number(r.value)) return false;
      } else {
        std::string_view v;
        if (!Text(v)) return false;
        switch (m) {
          case kSensor: r.sensor_id = v; break;
          case kChannel: r.channel = v; break;
          case kUnit: r.unit = std::string(v); break;
          case kTime: time = v; break;
          case kStatus: r.status = std::string(v); break;
          case kMessage: r.message = std::string(v); break;
          default: return false;
        }
      }
      Space();
      if (Eat(',')) continue;
      if (Eat('}')) break;
      return false;
    }
    if (r.sensor_id.empty() || r.channel.empty() || !IsUUID(r.sensor_id)) return false;
    if (time) {
      auto t = ParseRFC3339(*time);
      if (!t) return false;
      r.time = *t;
    }
    return true;
  }

  // A text of printable ASCII without escapes.
  bool Text(std::string_view& out) {
    if (!Eat('"')) return false;
    size_t start = i_;
    for (; i_ < s_.size(); ++i_) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        out = s_.substr(start, i_ - start);
        ++i_;
        return true;
      }
      if (c < 0x20 || c >= 0x7f || c == '\\') return false;
    }
    return false;
  }

  bool Null() {
    if (s_.substr(i_, 4) != "null") return false;
    i_ += 4;
    return true;
  }

  // A JSON number read as the general decoder reads it: an integer of up to
  // 15 digits exactly (so "-0" is 0), a fraction or exponent by strtod; it
  // must be finite.
  bool Number(double& out) {
    size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    size_t int_start = i_;
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    size_t int_digits = i_ - int_start;
    if (int_digits == 0) return false;
    bool real = false;
    if (i_ < s_.size() && s_[i_] == '.') {
      real = true;
      size_t f = ++i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      if (i_ == f) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      real = true;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      size_t e = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      if (i_ == e) return false;
    }
    std::string token(s_.substr(start, i_ - start));
    if (!real) {
      if (int_digits > 15) return false;
      out = static_cast<double>(std::strtoll(token.c_str(), nullptr, 10));
      return true;
    }
    char* end = nullptr;
    out = std::strtod(token.c_str(), &end);
    return end == token.c_str() + token.size() && std::isfinite(out);
  }

  void Space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool Eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool End() {
    Space();
    return i_ == s_.size();
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

StatusOr<std::vector<IngestRow>> DecodeBatch(std::string_view body) {
  if (auto rows = FastBatchReader(body).Read()) return std::move(*rows);
  return DecodeBatchDocument(body);
}

StatusOr<std::vector<IngestRow>> DecodeBatchDocument(std::string_view body) {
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

}  // namespace bc::ingest
