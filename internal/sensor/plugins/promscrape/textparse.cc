#include "sensor/plugins/promscrape/textparse.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/strings.h"

namespace bc::plugins::promscrape {

std::string_view Sample::Label(std::string_view name) const {
  for (const auto& [k, v] : labels)
    if (k == name) return v;
  return {};
}

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsMetricName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool IsLabelName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// A sample value: decimal or exponent notation, or Inf, Infinity and NaN in
// any letter case (Inf with a sign).
std::optional<double> ParseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (EqualFold(body, "inf") || EqualFold(body, "infinity"))
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (EqualFold(body, "nan")) {
    if (s.size() != body.size()) return std::nullopt;
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (body.empty() || !((body[0] >= '0' && body[0] <= '9') || body[0] == '.')) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (ec != std::errc() || p != body.data() + body.size()) return std::nullopt;
  return neg ? -v : v;
}

const char* TypeName(MetricType t) {
  switch (t) {
    case MetricType::kCounter: return "counter";
    case MetricType::kGauge: return "gauge";
    case MetricType::kSummary: return "summary";
    case MetricType::kHistogram: return "histogram";
    case MetricType::kUntyped: return "untyped";
  }
  return "untyped";
}

class Parser {
 public:
  StatusOr<Families> Run(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
      ++line_no_;
      size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(pos, end - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (auto st = Line(line); !st) return Fail(st.error());
      pos = end + 1;
    }
    return std::move(families_);
  }

 private:
  struct FamilyState {
    bool typed = false, helped = false;
    std::unordered_map<std::string, size_t> groups;  // label signature -> sample index
  };

  std::unexpected<Error> Err(std::string_view what) const {
    return Fail(Errorf("text format parsing error in line {}: {}", line_no_, what));
  }

  static void SkipBlanks(std::string_view s, size_t& i) {
    while (i < s.size() && IsBlank(s[i])) ++i;
  }

  static std::string_view Token(std::string_view s, size_t& i) {
    size_t start = i;
    while (i < s.size() && !IsBlank(s[i])) ++i;
    return s.substr(start, i - start);
  }

  Family& FamilyNamed(std::string_view name) {
    auto it = families_.find(name);
    if (it == families_.end()) {
      it = families_.emplace(std::string(name), Family{}).first;
      it->second.name = std::string(name);
    }
    return it->second;
  }

  Status Line(std::string_view line) {
    size_t i = 0;
    SkipBlanks(line, i);
    if (i == line.size()) return Ok();
    if (line[i] == '#') return Comment(line, i + 1);
    return SampleLine(line, i);
  }

  Status Comment(std::string_view line, size_t i) {
    SkipBlanks(line, i);
    std::string_view word = Token(line, i);
    if (word != "HELP" && word != "TYPE") return Ok();
    SkipBlanks(line, i);
    std::string_view name = Token(line, i);
    if (!IsMetricName(name)) return Err(fmt::format("invalid metric name in comment: {}", Quote(name)));
    SkipBlanks(line, i);
    Family& fam = FamilyNamed(name);
    FamilyState& st = state_[fam.name];
    if (word == "HELP") {
      if (st.helped) return Err(fmt::format("second HELP line for metric name {}", Quote(name)));
      st.helped = true;
      std::string help;
      for (; i < line.size(); ++i) {
        char c = line[i];
        if (c == '\\') {
          if (i + 1 >= line.size()) return Err("invalid escape sequence at the end of a HELP line");
          char n = line[++i];
          if (n == 'n')
            help += '\n';
          else if (n == '\\')
            help += '\\';
          else
            return Err(fmt::format("invalid escape sequence '\\{}'", n));
          continue;
        }
        help += c;
      }
      fam.help = std::move(help);
      return Ok();
    }
    std::string_view type = Token(line, i);
    if (st.typed || !fam.samples.empty())
      return Err(fmt::format("second TYPE line for metric name {}, or TYPE reported after samples", Quote(name)));
    std::string t = ToLower(type);
    if (t == "counter") fam.type = MetricType::kCounter;
    else if (t == "gauge") fam.type = MetricType::kGauge;
    else if (t == "summary") fam.type = MetricType::kSummary;
    else if (t == "histogram") fam.type = MetricType::kHistogram;
    else if (t == "untyped") fam.type = MetricType::kUntyped;
    else return Err(fmt::format("unknown metric type {}", Quote(type)));
    st.typed = true;
    return Ok();
  }

  Status SampleLine(std::string_view line, size_t i) {
    size_t start = i;
    while (i < line.size() && !IsBlank(line[i]) && line[i] != '{') ++i;
    std::string_view name = line.substr(start, i - start);
    if (!IsMetricName(name)) return Err(fmt::format("invalid metric name {}", Quote(name)));
    SkipBlanks(line, i);
    std::vector<std::pair<std::string, std::string>> labels;
    if (i < line.size() && line[i] == '{') {
      ++i;
      labels.reserve(4);
      for (;;) {
        SkipBlanks(line, i);
        if (i >= line.size()) return Err("unexpected end of label set");
        if (line[i] == '}') {
          ++i;
          break;
        }
        size_t ls = i;
        while (i < line.size() && line[i] != '=' && !IsBlank(line[i]) && line[i] != '}' && line[i] != ',') ++i;
        std::string_view lname = line.substr(ls, i - ls);
        if (!IsLabelName(lname)) return Err(fmt::format("invalid label name {}", Quote(lname)));
        if (lname == "__name__") return Err("label name \"__name__\" is reserved");
        for (const auto& [k, v] : labels)
          if (k == lname) return Err(fmt::format("duplicate label name {}", Quote(lname)));
        SkipBlanks(line, i);
        if (i >= line.size() || line[i] != '=') return Err(fmt::format("expected '=' after label name {}", Quote(lname)));
        ++i;
        SkipBlanks(line, i);
        if (i >= line.size() || line[i] != '"') return Err(fmt::format("expected '\"' to start the value of label {}", Quote(lname)));
        ++i;
        std::string value;
        bool closed = false;
        while (i < line.size()) {
          // Copy the run up to the next quote or backslash at once.
          size_t stop = line.find_first_of("\"\\", i);
          if (stop == std::string_view::npos) stop = line.size();
          value.append(line.substr(i, stop - i));
          i = stop;
          if (i >= line.size()) break;
          char c = line[i++];
          if (c == '"') {
            closed = true;
            break;
          }
          if (c == '\\') {
            if (i >= line.size()) break;
            char n = line[i++];
            if (n == 'n') value += '\n';
            else if (n == '\\') value += '\\';
            else if (n == '"') value += '"';
            else return Err(fmt::format("invalid escape sequence '\\{}'", n));
            continue;
          }
          value += c;
        }
        if (!closed) return Err(fmt::format("unexpected end of the value of label {}", Quote(lname)));
        labels.emplace_back(std::string(lname), std::move(value));
        SkipBlanks(line, i);
        if (i < line.size() && line[i] == ',') {
          ++i;
          continue;
        }
        if (i < line.size() && line[i] == '}') {
          ++i;
          break;
        }
        return Err("expected ',' or '}' after a label value");
      }
      SkipBlanks(line, i);
    }
    std::string_view value_text = Token(line, i);
    if (value_text.empty()) return Err(fmt::format("expected a value after metric {}", Quote(name)));
    auto value = ParseFloat(value_text);
    if (!value) return Err(fmt::format("expected float as value, got {}", Quote(value_text)));
    std::optional<int64_t> ts;
    SkipBlanks(line, i);
    if (i < line.size()) {
      std::string_view ts_text = Token(line, i);
      long long t;
      if (!ParseInt64(ts_text, t)) return Err(fmt::format("expected integer as timestamp, got {}", Quote(ts_text)));
      ts = t;
      SkipBlanks(line, i);
      if (i < line.size()) return Err(fmt::format("spurious string after timestamp: {}", Quote(line.substr(i))));
    }
    return Assign(name, std::move(labels), *value, ts);
  }

  // The family a sample name belongs to, and which part of it the name is.
  enum class Part { kPlain, kSum, kCount, kBucket };
  Family& Resolve(std::string_view name, Part& part) {
    part = Part::kPlain;
    if (auto it = families_.find(name); it != families_.end()) return it->second;
    auto base_of = [&](std::string_view suffix) -> Family* {
      if (!name.ends_with(suffix)) return nullptr;
      auto it = families_.find(name.substr(0, name.size() - suffix.size()));
      return it == families_.end() ? nullptr : &it->second;
    };
    for (auto [suffix, p] : {std::pair{std::string_view("_sum"), Part::kSum}, {"_count", Part::kCount}}) {
      if (Family* f = base_of(suffix); f && (f->type == MetricType::kSummary || f->type == MetricType::kHistogram)) {
        part = p;
        return *f;
      }
    }
    if (Family* f = base_of("_bucket"); f && f->type == MetricType::kHistogram) {
      part = Part::kBucket;
      return *f;
    }
    return FamilyNamed(name);
  }

  Status Assign(std::string_view name, std::vector<std::pair<std::string, std::string>> labels, double value,
                std::optional<int64_t> ts) {
    Part part;
    Family& fam = Resolve(name, part);
    if (fam.type != MetricType::kSummary && fam.type != MetricType::kHistogram) {
      Sample s;
      s.labels = std::move(labels);
      s.timestamp_ms = ts;
      switch (fam.type) {
        case MetricType::kCounter: s.counter = value; break;
        case MetricType::kGauge: s.gauge = value; break;
        default: s.untyped = value; break;
      }
      fam.samples.push_back(std::move(s));
      return Ok();
    }
    bool summary = fam.type == MetricType::kSummary;
    std::string_view special = summary ? "quantile" : "le";
    std::optional<double> bound;
    std::string signature;
    std::vector<std::pair<std::string, std::string>> kept;
    for (auto& [k, v] : labels) {
      if (k == special && (part == Part::kPlain || part == Part::kBucket)) {
        bound = ParseFloat(v);
        if (!bound)
          return Err(fmt::format("expected float as value for {} label, got {}", Quote(special), Quote(v)));
        continue;
      }
      signature += k;
      signature += '\xff';
      signature += v;
      signature += '\xfe';
      kept.emplace_back(std::move(k), std::move(v));
    }
    auto& groups = state_[fam.name].groups;
    auto [it, added] = groups.emplace(std::move(signature), fam.samples.size());
    if (added) {
      Sample s;
      s.labels = std::move(kept);
      s.summary = summary;
      s.histogram = !summary;
      fam.samples.push_back(std::move(s));
    }
    Sample& s = fam.samples[it->second];
    if (ts) s.timestamp_ms = ts;
    switch (part) {
      case Part::kSum: s.sum = value; break;
      case Part::kCount: s.count = value; break;
      case Part::kBucket:
        if (!bound) return Err(fmt::format("histogram bucket {} without an \"le\" label", Quote(name)));
        s.buckets.emplace_back(*bound, value);
        break;
      case Part::kPlain:
        if (summary && bound) s.quantiles.emplace_back(*bound, value);
        else if (!summary)
          return Err(fmt::format("sample {} of a {} needs a suffix", Quote(name), TypeName(fam.type)));
        break;
    }
    return Ok();
  }

  Families families_;
  std::unordered_map<std::string, FamilyState> state_;
  int line_no_ = 0;
};

}  // namespace

StatusOr<Families> ParseText(std::string_view text) { return Parser().Run(text); }

}  // namespace bc::plugins::promscrape
