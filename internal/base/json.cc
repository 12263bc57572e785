#include "base/json.h"

#include "base/json_plain.h"
#include "base/utf8.h"

#include <array>
#include <charconv>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <set>
#include <vector>

#include <fmt/format.h>

namespace bc {

namespace {

// Appends the JSON text of a finite `v` (see FormatJsonNumber) without any
// text of its own: a point's value is written once per check result.
void AppendJsonNumber(std::string& out, double v) {
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  // sci: [-]d[.ddd]e[+-]XX
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t epos = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+'), sci.data() + sci.size(), exp);
  char digits[32];
  size_t n = 0;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits[n++] = c;
  const std::string_view d(digits, n);
  if (exp < -6 || exp >= 21) {
    out += d.substr(0, 1);
    if (n > 1) {
      out += '.';
      out += d.substr(1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    char ebuf[8];
    auto e = std::to_chars(ebuf, ebuf + sizeof ebuf, a);
    out.append(ebuf, static_cast<size_t>(e.ptr - ebuf));
    return;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += d;
    return;
  }
  const size_t int_len = static_cast<size_t>(exp) + 1;
  if (n <= int_len) {
    out += d;
    out.append(int_len - n, '0');
  } else {
    out += d.substr(0, int_len);
    out += '.';
    out += d.substr(int_len);
  }
}

}  // namespace

std::optional<std::string> FormatJsonNumber(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  std::string out;
  AppendJsonNumber(out, v);
  return out;
}

namespace {

// Bytes a JSON string holds as they are: printable ASCII but '"' and '\'.
constexpr auto kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// Appends `s` quoted to `out`. Runs of bytes that need no escape are copied
// in one piece: writing a large answer byte by byte was most of its cost.
void AppendJsonQuoted(std::string& out, std::string_view s) {
  size_t i = PlainJsonRun(s);
  if (i == s.size()) {
    // Nothing to escape, the common case: the quotes and the text in one
    // write.
    const size_t at = out.size();
    out.resize(at + s.size() + 2);
    char* d = out.data() + at;
    d[0] = '"';
    std::memcpy(d + 1, s.data(), s.size());
    d[s.size() + 1] = '"';
    return;
  }
  out.push_back('"');
  size_t plain = 0;  // start of the pending run of bytes copied as they are
  auto flush = [&](size_t at) {
    if (at > plain) out.append(s.data() + plain, at - plain);
  };
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (kPlainByte[c]) {
      i += PlainJsonRun(s.substr(i));
      continue;
    }
    flush(i);
    if (c >= 0x80) {
      uint32_t cp = 0;
      size_t n = DecodeRune(s, i, cp);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      plain = i;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: out += fmt::format("\\u{:04x}", c);
    }
    plain = ++i;
  }
  flush(s.size());
  out.push_back('"');
}

// Appends the decimal text of `v`.
template <typename T>
void AppendInteger(std::string& out, T v) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, static_cast<size_t>(end - buf));
}

}  // namespace

std::string JsonQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendJsonQuoted(out, s);
  return out;
}

JsonWriter& JsonWriter::BeginObject() {
  Sep();
  out_.push_back('{');
  comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_.push_back('}');
  comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  Sep();
  out_.push_back('[');
  comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_.push_back(']');
  comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view k) {
  Sep();
  AppendJsonQuoted(out_, k);
  out_.push_back(':');
  comma_ = false;  // the member's value follows without one
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  Sep();
  AppendJsonQuoted(out_, s);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  Sep();
  AppendInteger(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  Sep();
  AppendInteger(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  Sep();
  if (std::isfinite(v)) {
    AppendJsonNumber(out_, v);
  } else {
    out_ += "null";
  }
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  Sep();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  Sep();
  out_ += "null";
  return *this;
}

// The text of an instant needs no escapes: written in place.
JsonWriter& JsonWriter::Time(const bc::Time& t) {
  Sep();
  out_.push_back('"');
  AppendRFC3339(out_, t);
  out_.push_back('"');
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view doc) {
  Sep();
  out_ += doc.empty() ? std::string_view("null") : doc;
  return *this;
}

JsonWriter& JsonWriter::Json(const nlohmann::json& j) { return Raw(DumpJson(j)); }
JsonWriter& JsonWriter::Json(const nlohmann::ordered_json& j) { return Raw(DumpJson(j)); }

JsonWriter& JsonWriter::StringList(std::string_view k, const std::vector<std::string>& v) {
  Key(k).BeginArray();
  for (const auto& s : v) String(s);
  return EndArray();
}

const Error& ErrJsonTooDeep() {
  static const Error& e = *new Error(Error::New("JSON nested too deeply"));
  return e;
}

const Error& ErrJsonRepeatedMember() {
  static const Error& e = *new Error(Error::New("JSON object repeats a member"));
  return e;
}

namespace {

// Thrown by the parser callback to end the parse at the first refusal.
struct Refused {
  Error err;
};

// nlohmann's message without its "[json.exception.parse_error.101] " tag.
std::string DecoderText(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

template <typename J>
StatusOr<J> Parse(std::string_view text, const JsonParseOptions& opts) {
  // The parser reports `depth` as the number of containers open around the
  // event: 0 for the start of a top-level value, and for a member name the
  // level of the object that holds it.
  std::vector<std::set<std::string, std::less<>>> names;
  auto check = [&](int depth, typename J::parse_event_t event, J& parsed) {
    using E = typename J::parse_event_t;
    if (event == E::object_start || event == E::array_start) {
      if (depth + 1 > opts.max_depth) {
        throw Refused{Wrapf(ErrJsonTooDeep(), "JSON nested deeper than {} levels", opts.max_depth)};
      }
      if (opts.unique_members && event == E::object_start) {
        if (names.size() < static_cast<size_t>(depth) + 2) names.resize(depth + 2);
        names[depth + 1].clear();
      }
    } else if (event == E::key && opts.unique_members) {
      const auto& name = parsed.template get_ref<const std::string&>();
      if (!names[depth].insert(name).second) {
        throw Refused{Wrapf(ErrJsonRepeatedMember(), "JSON object repeats member {}", JsonQuote(name))};
      }
    }
    return true;
  };
  try {
    return J::parse(text.begin(), text.end(), check);
  } catch (const Refused& r) {
    return Fail(r.err);
  } catch (const typename J::exception& e) {
    return Fail(Error::New(DecoderText(e.what())));
  } catch (const std::bad_alloc&) {
    return Fail(Error::New("JSON document too large"));
  }
}

}  // namespace

StatusOr<nlohmann::json> ParseJson(std::string_view text, JsonParseOptions opts) {
  return Parse<nlohmann::json>(text, opts);
}

StatusOr<nlohmann::ordered_json> ParseOrderedJson(std::string_view text, JsonParseOptions opts) {
  return Parse<nlohmann::ordered_json>(text, opts);
}

std::string DumpJson(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string DumpJson(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Status CheckJsonDepth(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) {
          return Fail(Errorf("JSON nested deeper than {} levels", max_depth));
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return Ok();
}

}  // namespace bc
