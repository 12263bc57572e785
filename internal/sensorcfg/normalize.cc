#include "sensorcfg/normalize.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace bc::sensorcfg {
namespace {

// Top-level names that never become parameters.
bool IsReserved(std::string_view name) { return name == "target" || name == "params"; }

std::string FormatNumber(double v) {
  // Whole values inside the range of int64 are written as that integer; the
  // range test keeps the conversion defined (2^63 itself is outside).
  constexpr double kTwo63 = 9223372036854775808.0;
  if (v >= -kTwo63 && v < kTwo63) {
    auto i = static_cast<int64_t>(v);
    if (static_cast<double>(i) == v) return std::to_string(i);
  }
  // Shortest round-trip digits in plain notation, never an exponent.
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (res.ec != std::errc()) return std::string();
  return std::string(buf, res.ptr);
}

}  // namespace

std::optional<std::string> ScalarToString(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return std::string(v.get<bool>() ? "true" : "false");
  if (v.is_number()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return FormatNumber(d);
  }
  return std::nullopt;
}

Normalized Normalize(std::string_view config) {
  Normalized out;
  if (config.empty()) return out;
  nlohmann::json doc = nlohmann::json::parse(config, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return out;  // also a parse failure (discarded)

  if (auto it = doc.find("params"); it != doc.end() && it->is_object()) {
    for (auto p = it->begin(); p != it->end(); ++p) {
      if (auto s = ScalarToString(p.value())) out.params[p.key()] = std::move(*s);
    }
  }
  if (auto it = doc.find("target"); it != doc.end() && it->is_string()) {
    out.target = it->get<std::string>();
  }
  for (auto m = doc.begin(); m != doc.end(); ++m) {
    if (IsReserved(m.key()) || out.params.count(m.key())) continue;
    if (auto s = ScalarToString(m.value())) out.params[m.key()] = std::move(*s);
  }
  return out;
}

}  // namespace bc::sensorcfg
