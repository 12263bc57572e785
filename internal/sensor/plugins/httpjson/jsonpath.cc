#include "sensor/plugins/httpjson/jsonpath.h"

#include <charconv>
#include <cmath>
#include <string>

#include "base/quote.h"

namespace bc::plugins::httpjson {

namespace {

class Parser {
 public:
  Parser(std::string_view expr, const nlohmann::json& doc) : s_(expr), cur_(&doc) {}

  StatusOr<const nlohmann::json*> Run() {
    if (s_.empty() || s_[0] != '$') return Fail(Error::New("path must begin with $"));
    i_ = 1;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '.') {
        ++i_;
        size_t start = i_;
        while (i_ < s_.size() && s_[i_] != '.' && s_[i_] != '[') ++i_;
        if (i_ == start) return Syntax(start);
        std::string_view name = s_.substr(start, i_ - start);
        if (name == "*" || name.find_first_of("]'\" ") != std::string_view::npos) return Syntax(start);
        if (auto st = Member(std::string(name)); !st) return Fail(st.error());
      } else if (c == '[') {
        ++i_;
        SkipBlanks();
        if (i_ >= s_.size()) return Syntax(i_);
        if (s_[i_] == '\'' || s_[i_] == '"') {
          auto name = Quoted();
          if (!name) return Fail(name.error());
          SkipBlanks();
          if (i_ >= s_.size() || s_[i_] != ']') return Syntax(i_);
          ++i_;
          if (auto st = Member(*name); !st) return Fail(st.error());
        } else {
          size_t start = i_;
          if (s_[i_] == '-') ++i_;
          while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
          long long idx = 0;
          auto [p, ec] = std::from_chars(s_.data() + start, s_.data() + i_, idx);
          if (ec != std::errc() || p != s_.data() + i_) return Syntax(start);
          SkipBlanks();
          if (i_ >= s_.size() || s_[i_] != ']') return Syntax(i_);
          ++i_;
          if (auto st = Index(idx); !st) return Fail(st.error());
        }
      } else {
        return Syntax(i_);
      }
    }
    return cur_;
  }

 private:
  std::unexpected<Error> Syntax(size_t at) const {
    if (at >= s_.size()) return Fail(Errorf("syntax error: unexpected end of path {}", Quote(s_)));
    return Fail(Errorf("syntax error at offset {} of {}", at, Quote(s_)));
  }

  void SkipBlanks() {
    while (i_ < s_.size() && s_[i_] == ' ') ++i_;
  }

  StatusOr<std::string> Quoted() {
    char q = s_[i_++];
    std::string out;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == q) return out;
      if (c == '\\' && i_ < s_.size()) c = s_[i_++];
      out += c;
    }
    return Syntax(i_);
  }

  Status Member(const std::string& name) {
    if (!cur_->is_object()) return Fail(Errorf("key {}: not an object", Quote(name)));
    auto it = cur_->find(name);
    if (it == cur_->end()) return Fail(Errorf("unknown key {}", Quote(name)));
    cur_ = &*it;
    return Ok();
  }

  Status Index(long long idx) {
    if (!cur_->is_array()) return Fail(Errorf("index {}: not a list", idx));
    long long n = static_cast<long long>(cur_->size());
    long long at = idx < 0 ? n + idx : idx;
    if (at < 0 || at >= n) return Fail(Errorf("index {} out of range", idx));
    cur_ = &(*cur_)[static_cast<size_t>(at)];
    return Ok();
  }

  std::string_view s_;
  size_t i_ = 0;
  const nlohmann::json* cur_;
};

// The decimal number at the start of `s`, after blanks.
std::optional<double> LeadingNumber(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  size_t start = i;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    size_t exp_start = j;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    if (j > exp_start) i = j;  // an exponent without digits is not part of the number
  }
  double v = 0;
  auto [p, ec] = std::from_chars(s.data() + start, s.data() + i, v, std::chars_format::general);
  if (ec != std::errc() || !std::isfinite(v)) return std::nullopt;
  return neg ? -v : v;
}

}  // namespace

StatusOr<const nlohmann::json*> EvaluatePath(std::string_view expr, const nlohmann::json& doc) {
  return Parser(expr, doc).Run();
}

std::optional<double> CoerceFloat(const nlohmann::json& v) {
  if (v.is_number()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
  }
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) return LeadingNumber(v.get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace bc::plugins::httpjson
