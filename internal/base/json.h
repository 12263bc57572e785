// JSON output with the tree's conventions.
//
// JsonWriter writes a document as a stream: objects keep the order in which
// members are written (records in declared order), raw JSON documents are
// copied byte for byte, texts are escaped with invalid UTF-8 replaced (never
// thrown), numbers are checked for finiteness, and instants are RFC 3339.
// Lists are never written as null by the helpers. For maps, use
// JsonWriter::SortedObject or nlohmann::json (sorted by key).
//
// Input from outside the process (request bodies, queue messages, tokens,
// datagrams, configuration files) is read with ParseJson, which refuses a
// document nested deeper than kMaxJsonDepth: code that walks a document
// recursively, and the database, cannot take arbitrary depth.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/timefmt.h"

namespace bc {

// The deepest nesting of arrays and objects that ParseJson accepts: a
// top-level object or array is level 1.
inline constexpr int kMaxJsonDepth = 64;

struct JsonParseOptions {
  int max_depth = kMaxJsonDepth;
  // Refuse an object that names a member twice (the reader would otherwise
  // see only the last value).
  bool unique_members = false;
};

// The sentinels of ParseJson's refusals, testable through any wrapping.
const Error& ErrJsonTooDeep();         // "JSON nested deeper than 64 levels"
const Error& ErrJsonRepeatedMember();  // "JSON object repeats member \"x\""

// Parses one document. Errors: the decoder's message without the library's
// tag ("parse error at line 1, column 1: syntax error while parsing value -
// ..."), or a wrapping of one of the sentinels above naming the limit or the
// member. Never throws; takes any depth of input without recursion.
StatusOr<nlohmann::json> ParseJson(std::string_view text, JsonParseOptions opts = {});
StatusOr<nlohmann::ordered_json> ParseOrderedJson(std::string_view text,
                                                  JsonParseOptions opts = {});

// A JSON document held as bytes exactly as stored.
struct RawJson {
  std::string bytes;
  bool empty() const { return bytes.empty(); }
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

// Number text the way the system writes floating-point values: the shortest
// text that reads back to the same value, plain for exponents from -6 to 20
// and in e-notation otherwise ("1e+21", "1e-07"). Non-finite values give
// nullopt: callers decide (the writer writes null).
std::optional<std::string> FormatJsonNumber(double v);

// Escapes `s` as a JSON string literal (with quotes); invalid UTF-8 bytes are
// replaced by U+FFFD.
std::string JsonQuote(std::string_view s);

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view k);

  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Double(double v);  // non-finite is written as null
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  JsonWriter& Time(const bc::Time& t);  // RFC 3339; zero instant as such
  // A raw document; an empty one is written as null.
  JsonWriter& Raw(std::string_view doc);
  JsonWriter& Json(const nlohmann::json& j);
  JsonWriter& Json(const nlohmann::ordered_json& j);

  // Member helpers.
  template <typename F>
  JsonWriter& Member(std::string_view k, F&& write_value) {
    Key(k);
    write_value(*this);
    return *this;
  }
  JsonWriter& Str(std::string_view k, std::string_view v) { return Key(k).String(v); }
  JsonWriter& OptStr(std::string_view k, const std::optional<std::string>& v) {
    Key(k);
    return v ? String(*v) : Null();
  }
  // Left out when absent.
  JsonWriter& OmitStr(std::string_view k, const std::optional<std::string>& v) {
    return v ? Key(k).String(*v) : *this;
  }
  JsonWriter& OmitDouble(std::string_view k, const std::optional<double>& v) {
    return v ? Key(k).Double(*v) : *this;
  }
  JsonWriter& OmitTime(std::string_view k, const std::optional<bc::Time>& v) {
    return v ? Key(k).Time(*v) : *this;
  }
  JsonWriter& OmitRaw(std::string_view k, const RawJson& v) {
    return v.empty() ? *this : Key(k).Raw(v.bytes);
  }
  JsonWriter& StringList(std::string_view k, const std::vector<std::string>& v);

  // Makes room for `n` bytes of output (fewer regrowths for a known size).
  JsonWriter& Reserve(size_t n) {
    out_.reserve(n);
    return *this;
  }
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  // Before any value, container or key: the comma after an element or
  // member before it.
  void Sep() {
    if (comma_) out_.push_back(',');
    comma_ = true;
  }
  std::string out_;
  // True when the next element or member needs a comma before it: after a
  // value or a closed container, not after an opening bracket or a key.
  bool comma_ = false;
};

// Writes a list of records as a JSON array ("[]" when empty). `write` is
// called for each element: void(JsonWriter&, const T&).
template <typename T, typename F>
std::string JsonArray(const std::vector<T>& items, F&& write) {
  JsonWriter w;
  w.BeginArray();
  for (const auto& it : items) write(w, it);
  w.EndArray();
  return w.Take();
}

// Refuses a JSON text whose arrays and objects nest deeper than `max_depth`,
// before any parser sees it: "JSON nested deeper than <max_depth> levels".
// Only brackets outside strings count; the text is not otherwise checked.
Status CheckJsonDepth(std::string_view text, int max_depth = kMaxJsonDepth);

// Serialises nlohmann values with invalid UTF-8 replaced rather than thrown.
std::string DumpJson(const nlohmann::json& j);
std::string DumpJson(const nlohmann::ordered_json& j);

}  // namespace bc
