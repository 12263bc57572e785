#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "base/strings.h"
#include "sensor/plugins/common/numbers.h"
#include "sensor/plugins/common/params.h"
#include "sensor/plugins/ssh/parsers.h"
#include "sensor/plugins/ssh/ssh.h"

namespace bc::plugins::ssh {

namespace {

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The float conversion with its own error text.
StatusOr<double> ToFloat(std::string_view s) {
  if (auto v = ParseFloat(s)) return *v;
  return Fail(Errorf("strconv.ParseFloat: parsing {}: invalid syntax", Quote(s)));
}

StatusOr<double> FirstField(std::string_view out, std::string_view what) {
  auto f = Fields(out);
  if (f.empty()) return Fail(Errorf("{}: empty output", what));
  auto v = ToFloat(f[0]);
  if (!v) return Fail(Wrapf(v.error(), "{}: parse {}: {}", what, Quote(f[0]), v.error().Message()));
  return *v;
}

}  // namespace

StatusOr<double> ParseLoadAvg(std::string_view out) { return FirstField(out, "loadavg"); }

StatusOr<double> ParseUptime(std::string_view out) { return FirstField(out, "uptime"); }

StatusOr<double> ParseMemInfo(std::string_view out) {
  std::optional<double> total, available;
  for (auto& line : Split(out, '\n')) {
    auto f = Fields(line);
    if (f.size() < 2) continue;
    std::string_view name = f[0];
    if (name.ends_with(":")) name.remove_suffix(1);
    auto v = ParseFloat(f[1]);
    if (!v) continue;
    if (name == "MemTotal") total = *v;
    if (name == "MemAvailable") available = *v;
    if (total && available) break;
  }
  if (!total || !available) return Fail(Error::New("meminfo: could not find MemTotal or MemAvailable"));
  if (*total == 0) return Fail(Error::New("meminfo: MemTotal is zero"));
  return (*total - *available) / *total * 100;
}

StatusOr<double> ParseDFOutput(std::string_view out) {
  for (auto& line : Split(out, '\n')) {
    auto t = TrimSpace(line);
    if (t.empty() || t.starts_with("Filesystem")) continue;
    auto f = Fields(line);
    if (f.size() < 5) return Fail(Errorf("df: unexpected field count {} in {}", f.size(), Quote(line)));
    std::string_view use = f[4];
    if (use.ends_with("%")) use.remove_suffix(1);
    auto v = ToFloat(use);
    if (!v) return Fail(Wrapf(v.error(), "df: parse use% {}: {}", Quote(use), v.error().Message()));
    return *v;
  }
  return Fail(Error::New("df: no data line found in output"));
}

StatusOr<double> ParseFirstNum(std::string_view out) {
  for (auto f : Fields(out)) {
    if (auto v = ParseFloat(f)) return *v;
  }
  return Fail(Errorf("no numeric token in {}", Quote(out)));
}

StatusOr<sensor::Result> ParseCustomScript(std::string_view out) {
  auto bad = [](const std::string& why) {
    return Fail(Errorf("custom_script: JSON parse: {}", why));
  };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(out);
  } catch (const nlohmann::json::exception& e) {
    return bad(e.what());
  }
  if (!doc.is_object()) return bad("the output is not a JSON object");
  std::optional<double> value;
  if (auto v = FieldFold(doc, "value"); v && !v->is_null()) {
    if (!v->is_number()) return bad("\"value\" is not a number");
    value = v->get<double>();
  }
  auto listed = ReadChannelList(doc);
  if (!listed) return bad(listed.error().Message());
  std::vector<std::pair<std::string, double>> channels = std::move(*listed);
  sensor::Result r;
  if (value) {
    r.value = *value;
    return r;
  }
  if (channels.empty()) {
    return Fail(Error::New("custom_script: JSON must contain 'value' or 'channels'"));
  }
  for (auto& [name, v] : channels) r.channels[name] = v;
  r.value = channels.front().second;
  return r;
}

std::string ShellQuote(std::string_view s) {
  bool plain = !s.empty();
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c == ':' ||
              c == '@' || c == '%' || c == '=';
    if (!ok) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

Command CommandFor(const std::string& name, const std::string& script, const std::string& path) {
  auto number = [](StatusOr<double> (*fn)(std::string_view)) {
    return [fn](std::string_view out) -> StatusOr<sensor::Result> {
      auto v = fn(out);
      if (!v) return Fail(v.error());
      sensor::Result r;
      r.value = *v;
      return r;
    };
  };
  if (name == "load") return {"cat /proc/loadavg | awk '{print $1}'", "load1", number(ParseFirstNum)};
  if (name == "memory") return {"cat /proc/meminfo", "%", number(ParseMemInfo)};
  if (name == "memory_bytes") {
    return {"awk '/MemAvailable/{print $2*1024}' /proc/meminfo", "bytes", number(ParseFirstNum)};
  }
  if (name == "disk") {
    // The path is one literal argument; one that starts like an option is
    // marked as an operand.
    std::string arg = ShellQuote(path);
    return {path.starts_with("-") ? "df -P -- " + arg : "df -P " + arg, "%", number(ParseDFOutput)};
  }
  if (name == "disk_free") {
    return {"df -B1 / | awk 'NR==2{print $4}'", "bytes", number(ParseFirstNum)};
  }
  if (name == "uptime") return {"cat /proc/uptime", "seconds", number(ParseUptime)};
  if (name == "script") return {script.empty() ? "echo 0" : script, "value", number(ParseFirstNum)};
  if (name == "custom_script") {
    std::string body = script.empty() ? R"(echo '{"value":0}')" : script;
    std::string quoted = "'";
    for (char c : body) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    return {"bash -c " + quoted, "value", ParseCustomScript};
  }
  return {"cat /proc/loadavg", "load1", number(ParseLoadAvg)};
}

}  // namespace bc::plugins::ssh
