#include "farm/merge.h"

#include <algorithm>
#include <cctype>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/utf8.h"
#include "farm/bigbuf.h"

namespace bc::farm {

namespace {

constexpr int kMaxDepth = 512;

// Where a record lies in its answer and what the merge needs of it.
struct ObjectInfo {
  size_t begin = 0, end = 0;  // the object's bytes, braces included
  size_t members = 0;
  bool has_node_id = false;
  std::string triggered_at;  // the member's text, when it is one
};

std::string CharText(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("'\\x{:02x}'", u);
}

std::string_view KindOf(char c) {
  switch (c) {
    case '{': return "an object";
    case '[': return "an array";
    case '"': return "a text";
    case 't':
    case 'f': return "a boolean";
    case 'n': return "null";
    default: return "a number";
  }
}

void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A strict JSON scanner over one answer: checks the grammar without
// building a document and reports the first fault with its offset.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  const std::string& error() const { return err_; }
  size_t pos() const { return i_; }
  bool AtEnd() const { return i_ >= s_.size(); }
  char Peek() const { return s_[i_]; }

  void Ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  bool Fail(std::string_view what) {
    if (err_.empty()) {
      err_ = AtEnd() ? std::string("unexpected end of JSON input")
                     : fmt::format("invalid character {} {} (offset {})", CharText(s_[i_]), what, i_);
    }
    return false;
  }

  bool Expect(char c, std::string_view what) {
    if (AtEnd() || s_[i_] != c) return Fail(what);
    ++i_;
    return true;
  }

  // After the value: nothing but white space may follow.
  bool End() {
    Ws();
    if (!AtEnd()) return Fail("after top-level value");
    return true;
  }

  bool Literal(std::string_view lit) {
    for (char c : lit) {
      if (AtEnd() || s_[i_] != c) return Fail("in literal");
      ++i_;
    }
    return true;
  }

  bool Number() {
    auto digit = [&] { return !AtEnd() && s_[i_] >= '0' && s_[i_] <= '9'; };
    if (!AtEnd() && s_[i_] == '-') ++i_;
    if (!digit()) return Fail("in numeric literal");
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (digit()) ++i_;
    }
    if (!AtEnd() && s_[i_] == '.') {
      ++i_;
      if (!digit()) return Fail("after decimal point in numeric literal");
      while (digit()) ++i_;
    }
    if (!AtEnd() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!AtEnd() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digit()) return Fail("in exponent of numeric literal");
      while (digit()) ++i_;
    }
    return true;
  }

  // A text at the current position; its decoded value into `decoded` when
  // given. `raw` gets the bytes between the quotes.
  bool String(std::string_view* raw, std::string* decoded) {
    if (!Expect('"', "looking for beginning of string")) return false;
    size_t start = i_;
    bool escaped = false;
    while (true) {
      if (AtEnd()) return Fail("in string literal");
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') break;
      if (c < 0x20) return Fail("in string literal");
      if (c != '\\') {
        ++i_;
        continue;
      }
      escaped = true;
      ++i_;
      if (AtEnd()) return Fail("in string escape code");
      char e = s_[i_];
      if (e == 'u') {
        for (int k = 1; k <= 4; ++k) {
          if (i_ + k >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_ + k]))) {
            i_ += k;
            return Fail("in \\u hexadecimal character escape");
          }
        }
        i_ += 5;
      } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
        ++i_;
      } else {
        return Fail("in string escape code");
      }
    }
    std::string_view body = s_.substr(start, i_ - start);
    ++i_;
    if (raw) *raw = body;
    if (decoded) *decoded = escaped ? Unescape(body) : std::string(body);
    return true;
  }

  bool Value(int depth) {
    Ws();
    if (AtEnd()) return Fail("looking for beginning of value");
    if (depth > kMaxDepth) {
      if (err_.empty()) err_ = fmt::format("nesting deeper than {} levels (offset {})", kMaxDepth, i_);
      return false;
    }
    char c = s_[i_];
    switch (c) {
      case '{': return Object(depth, nullptr, nullptr);
      case '[': return Array(depth);
      case '"': return String(nullptr, nullptr);
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return Number();
        return Fail("looking for beginning of value");
    }
  }

  bool Array(int depth) {
    ++i_;
    Ws();
    if (!AtEnd() && s_[i_] == ']') {
      ++i_;
      return true;
    }
    while (true) {
      if (!Value(depth + 1)) return false;
      Ws();
      if (!AtEnd() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      return Expect(']', "after array element");
    }
  }

  // An object; with `info`, what the merge needs of its members (at depth
  // one of the object only).
  bool Object(int depth, ObjectInfo* info, const bool* want_triggered_at) {
    if (info) info->begin = i_;
    ++i_;
    Ws();
    if (!AtEnd() && s_[i_] == '}') {
      ++i_;
      if (info) info->end = i_;
      return true;
    }
    while (true) {
      Ws();
      std::string_view raw;
      std::string key;
      if (AtEnd() || s_[i_] != '"') return Fail("looking for beginning of object key string");
      if (!String(&raw, info ? &key : nullptr)) return false;
      Ws();
      if (!Expect(':', "after object key")) return false;
      Ws();
      if (info && key == "triggered_at" && want_triggered_at && *want_triggered_at && !AtEnd() &&
          s_[i_] == '"') {
        if (!String(nullptr, &info->triggered_at)) return false;
      } else if (!Value(depth + 1)) {
        return false;
      }
      if (info) {
        ++info->members;
        if (key == "node_id") info->has_node_id = true;
      }
      Ws();
      if (!AtEnd() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (!Expect('}', "after object key:value pair")) return false;
      if (info) info->end = i_;
      return true;
    }
  }

 private:
  static std::string Unescape(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    auto hex4 = [&](size_t at) {
      uint32_t v = 0;
      for (size_t k = 0; k < 4; ++k) {
        char h = body[at + k];
        v = v * 16 + static_cast<uint32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
      }
      return v;
    };
    for (size_t i = 0; i < body.size(); ++i) {
      if (body[i] != '\\') {
        out.push_back(body[i]);
        continue;
      }
      char e = body[++i];
      switch (e) {
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp = hex4(i + 1);
          i += 4;
          if (cp >= 0xD800 && cp < 0xDC00 && i + 6 < body.size() && body[i + 1] == '\\' &&
              body[i + 2] == 'u') {
            uint32_t lo = hex4(i + 3);
            if (lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              i += 6;
            }
          }
          if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;  // a lone surrogate
          AppendUTF8(out, cp);
          break;
        }
        default: out.push_back(e); break;  // " \ /
      }
    }
    return out;
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string err_;
};

// The answer with every byte sequence that is not UTF-8 replaced by U+FFFD;
// `body` itself when it is valid, which is the usual case.
std::string_view ValidUTF8(std::string_view body, std::string& scratch) {
  size_t i = 0;
  while (i < body.size()) {
    if (static_cast<unsigned char>(body[i]) < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = DecodeRune(body, i, cp);
    if (n == 0) break;
    i += n;
  }
  if (i == body.size()) return body;
  scratch.assign(body.substr(0, i));
  while (i < body.size()) {
    if (static_cast<unsigned char>(body[i]) < 0x80) {
      scratch.push_back(body[i++]);
      continue;
    }
    uint32_t cp = 0;
    size_t n = DecodeRune(body, i, cp);
    if (n == 0) {
      scratch += "\xEF\xBF\xBD";
      ++i;
    } else {
      scratch.append(body.substr(i, n));
      i += n;
    }
  }
  return scratch;
}

// One record with "node_id" set to the server's id: its bytes with the
// member added before the closing brace, or, when it already has one,
// decoded and written again with the member replaced.
void AppendStamped(std::string& out, std::string_view body, const ObjectInfo& info,
                   const std::string& node_id, const std::string& quoted_id) {
  std::string_view text = body.substr(info.begin, info.end - info.begin);
  if (info.has_node_id) {
    auto doc = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_discarded()) {
      doc["node_id"] = node_id;
      out += DumpJson(doc);
      return;
    }
  }
  out.append(text.substr(0, text.size() - 1));
  if (info.members > 0) out.push_back(',');
  out += "\"node_id\":";
  out += quoted_id;
  out.push_back('}');
}

// An answer whose value is not of the kind expected: the grammar's
// complaint when it is not JSON at all, else which kind it is.
std::string WrongKind(Scanner& sc, std::string_view want) {
  char c = sc.Peek();
  if (sc.Value(1) && sc.End()) return fmt::format("expected {}, got {}", want, KindOf(c));
  return sc.error();
}

std::string NullsSkipped(size_t count, size_t first) {
  if (count == 1) return fmt::format("null element at index {} skipped", first);
  return fmt::format("{} null elements skipped (first at index {})", count, first);
}

struct Span {
  std::string key;
  size_t begin, end;
};


// Scans an answer that must be an array of objects: `infos` gets one entry
// per object element; null elements are counted and skipped. Any other
// element, or an answer that is no array, gives the error text.
std::optional<std::string> ScanObjectArray(std::string_view body, bool want_triggered_at,
                                           std::vector<ObjectInfo>& infos, size_t& nulls,
                                           size_t& first_null) {
  Scanner sc(body);
  sc.Ws();
  if (sc.AtEnd()) return "unexpected end of JSON input";
  if (sc.Peek() != '[') return WrongKind(sc, "an array");
  sc.Expect('[', "");
  sc.Ws();
  if (!sc.AtEnd() && sc.Peek() == ']') {
    sc.Expect(']', "");
    if (!sc.End()) return sc.error();
    return std::nullopt;
  }
  for (size_t index = 0;; ++index) {
    sc.Ws();
    if (sc.AtEnd()) return "unexpected end of JSON input";
    char c = sc.Peek();
    if (c == '{') {
      ObjectInfo info;
      if (!sc.Object(1, &info, &want_triggered_at)) return sc.error();
      infos.push_back(std::move(info));
    } else if (c == 'n') {
      if (!sc.Literal("null")) return sc.error();
      if (nulls++ == 0) first_null = index;
    } else {
      if (!sc.Value(1)) return sc.error();
      return fmt::format("element {} is {}, not an object", index, KindOf(c));
    }
    sc.Ws();
    if (!sc.AtEnd() && sc.Peek() == ',') {
      sc.Expect(',', "");
      continue;
    }
    if (!sc.Expect(']', "after array element")) return sc.error();
    break;
  }
  if (!sc.End()) return sc.error();
  return std::nullopt;
}

}  // namespace

MergedList AggregateArrays(const std::vector<FanoutResult>& results, bool newest_first, std::string_view head) {
  MergedList out;
  size_t total = head.size() + 2;
  for (const auto& r : results) total += r.body.size();
  std::string records;
  // Room for every answer and a stamp per record (about 16 bytes each).
  ReserveLarge(records, total + total / 16);
  if (!newest_first) records = head;
  records.push_back('[');
  std::vector<Span> spans;
  std::vector<ObjectInfo> infos;
  std::string scratch;
  bool first = true;
  for (const auto& r : results) {
    if (r.err) {
      out.errors.push_back(r.node_id + ": " + r.err->Message());
      out.call_failed = true;
      continue;
    }
    std::string_view body = ValidUTF8(r.body, scratch);
    infos.clear();
    size_t nulls = 0, first_null = 0;
    if (auto bad = ScanObjectArray(body, newest_first, infos, nulls, first_null)) {
      out.errors.push_back(r.node_id + ": decode: " + *bad);
      continue;
    }
    if (nulls > 0) out.errors.push_back(r.node_id + ": decode: " + NullsSkipped(nulls, first_null));
    std::string quoted = JsonQuote(r.node_id);
    for (const auto& info : infos) {
      if (!first) records.push_back(',');
      first = false;
      size_t begin = records.size();
      AppendStamped(records, body, info, r.node_id, quoted);
      if (newest_first) spans.push_back(Span{info.triggered_at, begin, records.size()});
    }
  }
  if (!newest_first) {
    records.push_back(']');
    out.json = std::move(records);
    return out;
  }
  std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.key > b.key; });
  ReserveLarge(out.json, head.size() + records.size() + 1);
  out.json = head;
  out.json.push_back('[');
  for (size_t k = 0; k < spans.size(); ++k) {
    if (k > 0) out.json.push_back(',');
    out.json.append(records, spans[k].begin, spans[k].end - spans[k].begin);
  }
  out.json.push_back(']');
  return out;
}

MergedObject AggregateObjects(const std::vector<FanoutResult>& results) {
  MergedObject out;
  std::map<std::string, std::string> by_node;
  std::string scratch;
  for (const auto& r : results) {
    if (r.err) {
      out.errors.push_back(r.node_id + ": " + r.err->Message());
      out.call_failed = true;
      continue;
    }
    std::string_view body = ValidUTF8(r.body, scratch);
    auto decode_error = [&](const std::string& text) {
      out.errors.push_back(r.node_id + ": decode: " + text);
    };
    Scanner sc(body);
    sc.Ws();
    if (sc.AtEnd()) {
      decode_error("unexpected end of JSON input");
      continue;
    }
    char c = sc.Peek();
    if (c != '{') {
      std::string why = WrongKind(sc, "an object");
      decode_error(c == 'n' && why == "expected an object, got null" ? "null answer skipped" : why);
      continue;
    }
    ObjectInfo info;
    bool want = false;
    if (!sc.Object(0, &info, &want) || !sc.End()) {
      decode_error(sc.error());
      continue;
    }
    std::string stamped;
    AppendStamped(stamped, body, info, r.node_id, JsonQuote(r.node_id));
    by_node[r.node_id] = std::move(stamped);
  }
  out.json = "{";
  bool first = true;
  for (const auto& [id, obj] : by_node) {
    if (!first) out.json.push_back(',');
    first = false;
    out.json += JsonQuote(id);
    out.json.push_back(':');
    out.json += obj;
  }
  out.json.push_back('}');
  return out;
}

}  // namespace bc::farm
