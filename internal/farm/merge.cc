#include "farm/merge.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_plain.h"
#include "base/utf8.h"
#include "farm/bigbuf.h"

namespace bc::farm {

namespace {

constexpr int kMaxDepth = 512;

// Eight bytes at a time: the answers are tens of megabytes of mostly plain
// text, which byte-by-byte loops would crawl through.
constexpr uint64_t kHighs = 0x8080808080808080ull;

uint64_t Load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Where a record lies in its answer and what the merge needs of it.
struct ObjectInfo {
  size_t begin = 0, end = 0;  // the object's bytes, braces included
  size_t members = 0;
  bool has_node_id = false;
  // The "triggered_at" text, when asked for and it is one: its bytes
  // between the quotes, and whether they hold escapes.
  size_t key_at = 0, key_len = 0;
  bool key_escaped = false;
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

// The text whose bytes between the quotes are `body` (valid JSON), with its
// escapes decoded.
std::string Unescape(std::string_view body) {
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

// Whether the text whose bytes between the quotes are `raw` is `name` (plain
// ASCII). An escaped text is decoded only when it is short enough to be it:
// escaped, a character takes at most six bytes. So a member name of any
// length is compared without a copy of it.
bool NameIs(std::string_view raw, bool escaped, std::string_view name) {
  if (!escaped) return raw == name;
  return raw.size() <= 6 * name.size() && Unescape(raw) == name;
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

  // A text at the current position: `raw` gets the bytes between the
  // quotes, `had_escape` whether they hold an escape. Nothing is copied.
  bool String(std::string_view* raw, bool* had_escape = nullptr) {
    if (!Expect('"', "looking for beginning of string")) return false;
    size_t start = i_;
    bool escaped = false;
    while (true) {
      i_ += PlainJsonRun(s_.substr(i_));
      if (AtEnd()) return Fail("in string literal");
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') break;
      if (c < 0x20) return Fail("in string literal");
      if (c != '\\') {  // from 0x80 up: the answer has been mended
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
    if (had_escape) *had_escape = escaped;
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
      case '"': return String(nullptr);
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
      bool escaped = false;
      if (AtEnd() || s_[i_] != '"') return Fail("looking for beginning of object key string");
      if (!String(&raw, &escaped)) return false;
      // The members the merge looks for are plain names; an escaped key
      // is compared decoded.
      const bool node_id = info && NameIs(raw, escaped, "node_id");
      const bool triggered_at = info && NameIs(raw, escaped, "triggered_at");
      Ws();
      if (!Expect(':', "after object key")) return false;
      Ws();
      if (triggered_at && want_triggered_at && *want_triggered_at && !AtEnd() && s_[i_] == '"') {
        std::string_view text;
        bool text_escaped = false;
        if (!String(&text, &text_escaped)) return false;
        info->key_at = static_cast<size_t>(text.data() - s_.data());
        info->key_len = text.size();
        info->key_escaped = text_escaped;
      } else if (!Value(depth + 1)) {
        return false;
      }
      if (info) {
        ++info->members;
        if (node_id) info->has_node_id = true;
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
  std::string_view s_;
  size_t i_ = 0;
  std::string err_;
};

// The common case of ScanObjectArray, fast: an answer that is an array of
// objects (and nulls) in plain JSON with valid UTF-8 inside its texts. It
// gives up, leaving the verdict to the full scanner, on anything else: a
// fault of the grammar or of the UTF-8, an escaped member name of a record,
// a nesting deeper than 64 levels. So when it succeeds the full scanner
// would have found the same records in the same answer, and when it gives
// up the answer is mended and the full scanner finds what is wrong, with
// its position. It also takes an answer that arrives in pieces, as far as
// it has come (Advance).
class FastScanner {
 public:
  explicit FastScanner(std::string_view s, size_t from = 0)
      : begin_(s.data()), p_(s.data() + from), end_(s.data() + s.size()) {}

  // The members of the last record read member by member: for each, the
  // bytes from the end of the value before it (or from the opening brace)
  // up to its own value, which hold its name, and what that name is to the
  // merge. The records of one answer mostly have the same members in the
  // same order: bytes equal to those already checked in the same place are
  // valid in the same way, so a record of that shape is read by matching
  // them whole, and only its values are scanned.
  struct Shape {
    struct Member {
      size_t at = 0, len = 0;  // its bytes in `bytes`
      bool node_id = false, triggered_at = false;
    };
    std::vector<Member> members;
    std::string bytes = std::string(8, '\0');  // the members' bytes, then 8 bytes of padding
  };

  // Where a scan of an answer's array stands between pieces of the answer.
  struct ArrayScan {
    enum Stage { kStart, kElement, kAfterElement, kClosed } stage = kStart;
    size_t pos = 0;    // where the next step begins
    size_t index = 0;  // of the next element
    size_t nulls = 0, first_null = 0;
    bool failed = false;  // not plain JSON, or not an array of objects: left to the full scanner
    Shape shape;
  };

  // Advances `st` over the data as far as it goes; each object element goes
  // to `on_object` (which may take its info over) once it is whole. With
  // `final` the data is the whole answer, else more may follow: a step that
  // runs out of data is taken again from its start with more.
  template <typename OnObject>
  void Advance(ArrayScan& st, bool want_triggered_at, bool final, OnObject&& on_object) {
    ObjectInfo info;
    while (!st.failed) {
      p_ = begin_ + st.pos;
      Ws();
      if (p_ == end_) {
        if (final && st.stage != ArrayScan::kClosed) st.failed = true;
        return;
      }
      switch (st.stage) {
        case ArrayScan::kStart:
          if (!Take('[')) {
            st.failed = true;
            return;
          }
          Ws();
          if (p_ == end_) {  // the '[' is taken again with more
            if (final) st.failed = true;
            return;
          }
          st.stage = Take(']') ? ArrayScan::kClosed : ArrayScan::kElement;
          break;
        case ArrayScan::kElement:
          if (*p_ == '{') {
            info.members = 0;
            info.has_node_id = false;
            info.key_at = info.key_len = 0;
            info.key_escaped = false;
            if (!Record(info, want_triggered_at, st.shape)) {
              if (final || p_ < end_) st.failed = true;  // else it ran out: again with more
              return;
            }
            on_object(info);
          } else if (Literal("null")) {
            if (st.nulls++ == 0) st.first_null = st.index;
          } else {
            if (final || p_ < end_) st.failed = true;
            return;
          }
          st.stage = ArrayScan::kAfterElement;
          break;
        case ArrayScan::kAfterElement:
          if (Take(',')) {
            ++st.index;
            st.stage = ArrayScan::kElement;
          } else if (Take(']')) {
            st.stage = ArrayScan::kClosed;
          } else {
            st.failed = true;
            return;
          }
          break;
        case ArrayScan::kClosed:
          st.failed = true;  // something after the array
          return;
      }
      st.pos = p_ - begin_;
    }
  }

 private:
  static constexpr int kMaxFastDepth = 64;
  // The longest member a shape keeps, white space and name included.
  static constexpr size_t kMaxShapeMember = 256;

  // Compact answers have no white space: the first byte usually ends it.
  [[gnu::always_inline]] void Ws() {
    while (p_ < end_ && static_cast<unsigned char>(*p_) <= ' ' &&
           (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
      ++p_;
    }
  }
  static bool IsWs(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
  // The byte `c`, after white space if there is any.
  [[gnu::always_inline]] bool Expect(char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    Ws();
    return Take(c);
  }
  bool Take(char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  // A failure that ran out of data leaves the scanner at the end (the
  // answer may go on); any other stops on the fault.
  bool Literal(std::string_view lit) {
    const size_t left = end_ - p_;
    if (left < lit.size()) {
      if (std::memcmp(p_, lit.data(), left) == 0) p_ = end_;
      return false;
    }
    if (std::memcmp(p_, lit.data(), lit.size()) != 0) return false;
    p_ += lit.size();
    return true;
  }
  static bool Digit(char c) { return c >= '0' && c <= '9'; }

  bool Number() {
    Take('-');
    if (p_ == end_ || !Digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && Digit(*p_)) ++p_;
    }
    if (Take('.')) {
      if (p_ == end_ || !Digit(*p_)) return false;
      while (p_ < end_ && Digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !Digit(*p_)) return false;
      while (p_ < end_ && Digit(*p_)) ++p_;
    }
    return true;
  }

  static bool Hex(char c) {
    return Digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  // A text from its opening quote; `raw` gets the bytes between the quotes
  // and `escaped` whether they hold an escape.
  bool String(std::string_view& raw, bool& escaped) {
    if (p_ == end_ || *p_ != '"') return false;
    escaped = false;
    const char* start = p_ + 1;
    if (!SkipString(escaped)) return false;
    raw = std::string_view(start, p_ - 1 - start);
    return true;
  }

  // Moves past a text from its opening quote (which the caller has seen).
  [[gnu::always_inline]] bool SkipString(bool& escaped) {
    ++p_;
    while (true) {
      p_ += PlainJsonRun(std::string_view(p_, end_ - p_));
      if (p_ == end_) return false;
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (!Special(escaped)) return false;
    }
  }

  // A byte inside a text that is not plain ASCII and not its end: an
  // escape, a character of several bytes, or a fault.
  [[gnu::noinline]] bool Special(bool& escaped) {
    const auto c = static_cast<unsigned char>(*p_);
    if (c < 0x20) return false;
    if (c >= 0x80) {
      // Checked here, so that an answer this scanner takes is valid UTF-8
      // throughout: outside texts the grammar allows no such byte.
      uint32_t cp = 0;
      const size_t n = DecodeRune(std::string_view(p_, end_ - p_), 0, cp);
      if (n == 0) {
        if (end_ - p_ < 4) p_ = end_;  // perhaps a character cut short
        return false;
      }
      p_ += n;
      return true;
    }
    // A backslash.
    escaped = true;
    ++p_;
    if (p_ == end_) return false;
    const char e = *p_++;
    if (e == 'u') {
      if (end_ - p_ < 4) {
        p_ = end_;
        return false;
      }
      if (!Hex(p_[0]) || !Hex(p_[1]) || !Hex(p_[2]) || !Hex(p_[3])) return false;
      p_ += 4;
      return true;
    }
    return std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos;
  }

  bool Value(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return Object(depth);
      case '[': return Array(depth);
      case '"': {
        bool escaped = false;
        return SkipString(escaped);
      }
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      default: return Number();
    }
  }

  bool Array(int depth) {
    if (depth >= kMaxFastDepth) return false;
    ++p_;
    Ws();
    if (Take(']')) return true;
    while (true) {
      if (p_ < end_ && IsWs(*p_)) Ws();
      if (!Value(depth + 1)) return false;
      if (Expect(',')) continue;
      return Take(']');
    }
  }

  // A record (an element of the answer's array) from its opening brace,
  // with what the merge needs of its members, as the full scanner finds it.
  bool Record(ObjectInfo& info, bool want_triggered_at, Shape& shape) {
    info.begin = p_ - begin_;
    ++p_;
    bool following = true;  // every member so far matched the shape
    const size_t known = shape.members.size();  // while following
    for (size_t k = 0;; ++k) {
      bool node_id, triggered_at;
      if (following && k < known && Matches(shape, shape.members[k])) {
        const Shape::Member& m = shape.members[k];
        p_ += m.len;
        node_id = m.node_id;
        triggered_at = m.triggered_at;
      } else {
        if (following) {
          // From here on the record makes the shape.
          following = false;
          shape.members.resize(k);
          shape.bytes.resize(k == 0 ? 0 : shape.members[k - 1].at + shape.members[k - 1].len);
          shape.bytes.append(8, '\0');
        }
        const char* from = p_;
        if (k == 0) {
          Ws();
          if (Take('}')) break;
        } else if (!Expect(',')) {
          if (!Take('}')) return false;
          break;
        }
        // Compact answers have no white space between tokens: each
        // expected byte is looked for first, white space only when it is
        // not there.
        if (p_ < end_ && IsWs(*p_)) Ws();
        std::string_view key;
        bool escaped;
        if (!String(key, escaped) || escaped || !Expect(':')) return false;
        if (p_ < end_ && IsWs(*p_)) Ws();
        node_id = key == "node_id";
        triggered_at = key == "triggered_at";
        // A member after one left out, or with a name too long to be worth
        // keeping, ends the shape.
        const auto len = static_cast<size_t>(p_ - from);
        if (shape.members.size() == k && len <= kMaxShapeMember) {
          shape.members.push_back({shape.bytes.size() - 8, len, node_id, triggered_at});
          shape.bytes.insert(shape.bytes.size() - 8, from, len);
        }
      }
      if (want_triggered_at && triggered_at && p_ < end_ && *p_ == '"') {
        std::string_view text;
        bool escaped;
        if (!String(text, escaped) || escaped) return false;
        info.key_at = static_cast<size_t>(text.data() - begin_);
        info.key_len = text.size();
      } else if (p_ < end_ && *p_ == '"') {
        bool escaped;
        if (!SkipString(escaped)) return false;
      } else if (!Value(2)) {
        return false;
      }
      ++info.members;
      if (node_id) info.has_node_id = true;
    }
    info.end = p_ - begin_;
    return true;
  }

  // Whether the bytes at the current position are those of member `m`, with
  // room for word-wise loads after them.
  bool Matches(const Shape& shape, const Shape::Member& m) const {
    if (static_cast<size_t>(end_ - p_) < m.len + 8) return false;
    const char* a = p_;
    const char* b = shape.bytes.data() + m.at;
    size_t n = m.len;
    for (; n >= 8; n -= 8, a += 8, b += 8) {
      if (Load8(a) != Load8(b)) return false;
    }
    return n == 0 || ((Load8(a) ^ Load8(b)) & ((uint64_t{1} << (8 * n)) - 1)) == 0;
  }

  // An object inside a record, from its opening brace.
  bool Object(int depth) {
    if (depth >= kMaxFastDepth) return false;
    ++p_;
    Ws();
    if (Take('}')) return true;
    while (true) {
      std::string_view key;
      bool escaped;
      if (p_ < end_ && IsWs(*p_)) Ws();
      if (!String(key, escaped) || !Expect(':')) return false;
      if (p_ < end_ && IsWs(*p_)) Ws();
      if (!Value(depth + 1)) return false;
      if (Expect(',')) continue;
      return Take('}');
    }
  }


  const char* begin_;
  const char* p_;
  const char* end_;
};

// The answer with every byte sequence that is not UTF-8 replaced by U+FFFD;
// `body` itself when it is valid, which is the usual case. The room of a
// mended copy is charged first; nothing when that is refused.
std::optional<std::string_view> ValidUTF8(std::string_view body, std::string& scratch, const Charge& charge) {
  size_t i = 0;
  while (i < body.size()) {
    if (i + 8 <= body.size() && (Load8(body.data() + i) & kHighs) == 0) {
      i += 8;
      continue;
    }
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
  const size_t valid = i;
  // Its length first: each bad byte becomes the three of U+FFFD.
  size_t length = valid;
  for (size_t k = valid; k < body.size();) {
    uint32_t cp = 0;
    size_t n = static_cast<unsigned char>(body[k]) < 0x80 ? 1 : DecodeRune(body, k, cp);
    length += n == 0 ? 3 : n;
    k += n == 0 ? 1 : n;
  }
  if (charge && !charge(length)) return std::nullopt;
  scratch.reserve(length);
  scratch.assign(body.substr(0, valid));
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
  return std::string_view(scratch);
}

// The node's stamp closing a record: "node_id" added before the closing
// brace, after a comma when the record has members.
std::string Stamp(const std::string& quoted_id, bool after_members) {
  return std::string(after_members ? ",\"node_id\":" : "\"node_id\":") + quoted_id + "}";
}

// A record that carries a "node_id" of its own, written from its own bytes
// with the value of its first "node_id" member replaced by the server's id
// and any later "node_id" members left out; nothing when it does not scan.
// Nothing of the record is decoded, not even its member names, so a record
// of any size costs one copy of itself.
std::optional<std::string> Restamped(std::string_view text, const std::string& node_id) {
  Scanner sc(text);
  sc.Ws();
  if (!sc.Expect('{', "")) return std::nullopt;
  std::string out;
  out.reserve(text.size() + node_id.size() + 8);
  size_t copied = 0;          // the bytes of `text` before this are in `out` or left out
  size_t value_end = 0;       // the end of the last member's value
  bool stamped = false;
  sc.Ws();
  if (!sc.AtEnd() && sc.Peek() == '}') return std::nullopt;
  while (true) {
    sc.Ws();
    std::string_view key;
    bool escaped = false;
    if (!sc.String(&key, &escaped)) return std::nullopt;
    sc.Ws();
    if (!sc.Expect(':', "")) return std::nullopt;
    sc.Ws();
    const size_t value_begin = sc.pos();
    if (!sc.Value(1)) return std::nullopt;
    if (NameIs(key, escaped, "node_id")) {
      if (!stamped) {
        out.append(text.substr(copied, value_begin - copied));
        out += JsonQuote(node_id);
        stamped = true;
      } else {
        // From the end of the value before it: the comma goes too.
        out.append(text.substr(copied, value_end - copied));
      }
      copied = sc.pos();
    }
    value_end = sc.pos();
    sc.Ws();
    if (!sc.AtEnd() && sc.Peek() == ',') {
      sc.Expect(',', "");
      continue;
    }
    if (!sc.Expect('}', "")) return std::nullopt;
    break;
  }
  if (!stamped) return std::nullopt;
  out.append(text.substr(copied));
  return out;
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


// Scans an answer that must be an array of objects: `on_object` gets each
// object element as it is scanned, and may stop the scan by giving false
// (the result is then "stopped"); null elements are counted and skipped.
// Any other element, or an answer that is no array, gives the error text.
template <typename OnObject>
std::optional<std::string> ScanObjectArray(std::string_view body, bool want_triggered_at, OnObject&& on_object,
                                           size_t& nulls, size_t& first_null) {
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
      if (!on_object(info)) return "stopped";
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

namespace {

// One record of an answer into `out`.
void TakeRecord(AnswerRecords& out, std::string_view body, ObjectInfo& info, const std::string& node_id,
                bool newest_first) {
  AnswerRecords::Record& rec = out.records.emplace_back();
  rec.begin = info.begin;
  rec.end = info.end;
  rec.members = info.members > 0;
  std::optional<std::string> anew;
  if (info.has_node_id) anew = Restamped(body.substr(info.begin, info.end - info.begin), node_id);
  if (anew) {
    rec.rewritten = static_cast<int>(out.rewritten.size());
    out.bytes += anew->size();
    out.heap += anew->capacity();
    out.rewritten.push_back(std::move(*anew));
  } else {
    out.bytes += info.end - 1 - info.begin;
  }
  if (newest_first) {
    AnswerRecords::Key& key = out.keys.emplace_back();
    key.at = info.key_at;
    key.len = info.key_len;
    if (info.key_escaped) {
      key.decoded = static_cast<int>(out.decoded.size());
      std::string text = Unescape(body.substr(info.key_at, info.key_len));
      // A text longer than a string keeps in itself has room of its own.
      if (text.capacity() >= sizeof(std::string)) out.heap += text.capacity() + 1;
      out.decoded.push_back(std::move(text));
    }
  }
}

}  // namespace

size_t AnswerRecords::Footprint() const {
  return records.size() * sizeof(Record) + keys.size() * sizeof(Key) +
         (rewritten.size() + decoded.size()) * sizeof(std::string) + heap + mended.capacity();
}

std::string_view AnswerRecords::KeyText(size_t i, std::string_view body) const {
  const Key& k = keys[i];
  if (k.decoded >= 0) return decoded[k.decoded];
  return body.substr(k.at, k.len);
}

struct AnswerCutter::State {
  std::string node_id;
  bool newest_first;
  Charge charge;
  FastScanner::ArrayScan scan;
  size_t retry_at = 0;  // no new attempt before this much has arrived
  AnswerRecords out;
  size_t charged = 0;    // the room of `out` charged so far
  size_t moved = 0;      // the lists of `out` as they were when they were moved into larger room
  bool refused = false;  // a charge was refused: nothing more is taken

  // Charges what `out` has grown by, once that is worth a call (always
  // with `all`); false when refused.
  // `upcoming`: room about to be taken, charged ahead of it.
  bool Settle(bool all, size_t upcoming = 0) {
    if (!charge || refused) return !refused;
    const size_t now = out.Footprint() + moved + upcoming;
    if (now <= charged || (!all && now - charged < kChargeStep)) return true;
    if (!charge(now - charged)) {
      refused = true;
      return false;
    }
    charged = now;
    return true;
  }
  static constexpr size_t kChargeStep = size_t{64} << 10;

  // One record into `out`. Charged ahead of it: a full list moved into
  // room twice as large (the old one is freed only once it is copied), a
  // record written anew and an alert time decoded.
  bool Take(std::string_view body, ObjectInfo& info) {
    auto full = [](const auto& list) { return list.size() == list.capacity() ? list.size() * sizeof(list[0]) : 0; };
    const bool decoding = newest_first && info.key_escaped;
    const size_t moving = full(out.records) + (newest_first ? full(out.keys) : 0) +
                          (info.has_node_id ? full(out.rewritten) : 0) + (decoding ? full(out.decoded) : 0);
    const size_t anew = (info.has_node_id ? info.end - info.begin + node_id.size() + 16 : 0) +
                        (decoding ? info.key_len + 16 : 0);
    if (moving > 0 || anew > 0) {
      moved += moving;
      if (!Settle(true, anew)) return false;
    }
    TakeRecord(out, body, info, node_id, newest_first);
    return Settle(false);
  }
};

AnswerCutter::AnswerCutter(std::string node_id, bool newest_first, Charge charge)
    : st_(std::make_unique<State>(State{std::move(node_id), newest_first, std::move(charge), {}, 0, {}})) {}

AnswerCutter::~AnswerCutter() = default;

void AnswerCutter::Feed(std::string_view so_far, size_t expected) {
  State& st = *st_;
  if (st.refused || st.scan.failed || so_far.size() < st.retry_at) return;
  if (st.out.records.capacity() == 0) {
    // Room for as many records as an answer of typical records holds: only
    // what is used is ever touched.
    st.out.records.reserve(std::max(so_far.size(), expected) / 64 + 1024);
  }
  FastScanner(so_far).Advance(st.scan, st.newest_first, /*final=*/false, [&](ObjectInfo& info) {
    // Refused, the scan ends here, as if the answer were not plain.
    if (!st.Take(so_far, info)) st.scan.failed = true;
  });
  // An element cut short is scanned again from its start: only once what
  // has come after it has doubled, so that a long element is not scanned
  // over and over.
  const size_t pending = so_far.size() - st.scan.pos;
  st.retry_at = so_far.size() + std::max<size_t>(pending, 4096);
}

AnswerRecords AnswerCutter::Finish(const FanoutResult& r) {
  State& st = *st_;
  auto refused = [] {
    AnswerRecords out;
    out.error = "no room for the answer's records";
    return out;
  };
  if (st.refused) return refused();
  std::string_view body = r.body;
  if (st.out.records.capacity() == 0) st.out.records.reserve(body.size() / 64 + 1024);
  if (!st.scan.failed) {
    FastScanner(body).Advance(st.scan, st.newest_first, /*final=*/true, [&](ObjectInfo& info) {
      if (!st.Take(body, info)) st.scan.failed = true;
    });
    if (st.refused) return refused();
  }
  size_t nulls = st.scan.nulls, first_null = st.scan.first_null;
  if (st.scan.failed) {
    // Not plain: mended, then scanned in full, which finds what is wrong.
    // The records taken so far are dropped: their room is counted anew.
    st.out = AnswerRecords{};
    nulls = first_null = 0;
    auto mended = ValidUTF8(r.body, st.out.mended, [&](size_t n) {
      if (!st.charge) return true;
      if (!st.charge(n)) return false;
      st.charged += n;
      return true;
    });
    if (!mended) {
      st.refused = true;
      return refused();
    }
    if (!st.Settle(true)) return refused();
    body = *mended;
    auto bad = ScanObjectArray(
        body, st.newest_first,
        [&](ObjectInfo& info) { return st.Take(body, info); },
        nulls, first_null);
    if (st.refused) return refused();
    if (bad) {
      AnswerRecords out;
      out.error = "decode: " + *bad;
      return out;
    }
  }
  if (!st.Settle(true)) return refused();
  AnswerRecords out = std::move(st.out);
  if (nulls > 0) out.nulls = "decode: " + NullsSkipped(nulls, first_null);
  return out;
}

AnswerRecords CutAnswer(const FanoutResult& r, bool newest_first) {
  // The fast scanner checks the UTF-8 of the texts as it goes: what it
  // takes needs no mending.
  AnswerCutter cutter(r.node_id, newest_first);
  return cutter.Finish(r);
}

MergedRecords MergeArrays(const std::vector<FanoutResult>& results, bool newest_first, const Charge& charge) {
  MergedRecords out;
  size_t count = 0;
  for (const auto& r : results) {
    if (r.err) {
      out.errors.push_back(r.node_id + ": " + r.err->Message());
      out.call_failed = true;
      continue;
    }
    auto cut = r.records ? r.records : std::make_shared<const AnswerRecords>(CutAnswer(r, newest_first));
    if (cut->error) {
      out.errors.push_back(r.node_id + ": " + *cut->error);
      continue;
    }
    if (cut->nulls) out.errors.push_back(r.node_id + ": " + *cut->nulls);
    if (cut->records.empty()) continue;
    MergedRecords::Part& part = out.parts_.emplace_back();
    part.body = cut->mended.empty() ? std::string_view(r.body) : std::string_view(cut->mended);
    const std::string quoted = JsonQuote(r.node_id);
    part.stamps[0] = Stamp(quoted, false);
    part.stamps[1] = Stamp(quoted, true);
    out.size_ += cut->bytes;
    for (const auto& rec : cut->records) {
      if (rec.rewritten < 0) out.size_ += part.stamps[rec.members].size();
    }
    count += cut->records.size();
    part.cut = std::move(cut);
  }
  if (count > 1) out.size_ += count - 1;  // the commas
  if (newest_first && count > 0) {
    // The order, and the sort's own room of the same size.
    if (charge && !charge(2 * count * sizeof(out.order_[0]))) {
      out.refused = true;
      return out;
    }
    out.order_.reserve(count);
    for (uint32_t p = 0; p < out.parts_.size(); ++p) {
      for (uint32_t r = 0; r < out.parts_[p].cut->records.size(); ++r) out.order_.emplace_back(p, r);
    }
    auto key = [&](const std::pair<uint32_t, uint32_t>& at) {
      const MergedRecords::Part& part = out.parts_[at.first];
      return part.cut->KeyText(at.second, part.body);
    };
    std::stable_sort(out.order_.begin(), out.order_.end(),
                     [&](const auto& a, const auto& b) { return key(a) > key(b); });
  }
  return out;
}

MergedList AggregateArrays(const std::vector<FanoutResult>& results, bool newest_first, std::string_view head) {
  MergedRecords merged = MergeArrays(results, newest_first);
  MergedList out;
  ReserveLarge(out.json, head.size() + merged.size());
  out.json = head;
  merged.Write([&](std::string_view piece) { out.json.append(piece); });
  out.errors = std::move(merged.errors);
  out.call_failed = merged.call_failed;
  return out;
}

MergedObjects MergeObjects(const std::vector<FanoutResult>& results, const Charge& charge) {
  MergedObjects out;
  // Each server's object as the bytes of its answer, or written anew when
  // it carried a "node_id" of its own.
  std::map<std::string, MergedObjects::Entry> by_node;
  auto refuse = [&] {
    out.refused = true;
    by_node.clear();
    out.mended_.clear();
    return std::move(out);
  };
  for (const auto& r : results) {
    if (r.err) {
      out.errors.push_back(r.node_id + ": " + r.err->Message());
      out.call_failed = true;
      continue;
    }
    auto scratch = std::make_unique<std::string>();
    auto valid = ValidUTF8(r.body, *scratch, charge);
    if (!valid) return refuse();
    std::string_view body = *valid;
    if (!scratch->empty()) out.mended_.push_back(std::move(scratch));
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
    MergedObjects::Entry e;
    e.quoted_id = JsonQuote(r.node_id);
    e.text = body.substr(info.begin, info.end - info.begin);
    if (info.has_node_id) {
      if (charge && !charge(e.text.size() + r.node_id.size() + 8)) return refuse();
      if (auto anew = Restamped(e.text, r.node_id)) e.rewritten = std::make_unique<std::string>(std::move(*anew));
    }
    if (!e.rewritten) e.stamp = Stamp(e.quoted_id, info.members > 0);
    by_node[r.node_id] = std::move(e);
  }
  for (auto& [id, e] : by_node) {
    out.size_ += e.quoted_id.size() + 1 + (e.rewritten ? e.rewritten->size() : e.text.size() - 1 + e.stamp.size());
    out.entries_.push_back(std::move(e));
  }
  if (out.entries_.size() > 1) out.size_ += out.entries_.size() - 1;  // the commas
  return out;
}

MergedObject AggregateObjects(const std::vector<FanoutResult>& results) {
  MergedObjects merged = MergeObjects(results);
  MergedObject out;
  out.json.reserve(merged.size());
  merged.Write([&](std::string_view piece) { out.json.append(piece); });
  out.errors = std::move(merged.errors);
  out.call_failed = merged.call_failed;
  return out;
}

}  // namespace bc::farm
