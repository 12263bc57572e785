#include "db/pg.h"

#include <cmath>

#include <fmt/format.h>

namespace bc::db {

Param ToParam(std::nullopt_t) { return std::nullopt; }
Param ToParam(const std::string& s) { return s; }
Param ToParam(std::string_view s) { return std::string(s); }
Param ToParam(const char* s) { return s ? Param(std::string(s)) : Param(); }
Param ToParam(bool b) { return std::string(b ? "true" : "false"); }
Param ToParam(int v) { return std::to_string(v); }
Param ToParam(long v) { return std::to_string(v); }
Param ToParam(long long v) { return std::to_string(v); }
Param ToParam(unsigned v) { return std::to_string(v); }
Param ToParam(unsigned long v) { return std::to_string(v); }
Param ToParam(double v) {
  if (std::isnan(v)) return std::string("NaN");
  if (std::isinf(v)) return std::string(v > 0 ? "Infinity" : "-Infinity");
  return fmt::format("{}", v);
}
Param ToParam(const Time& t) { return FormatRFC3339(t); }
Param ToParam(const RawJson& j) { return j.empty() ? Param() : Param(j.bytes); }
Param ToParam(const std::vector<std::string>& list) {
  std::string out = "{";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('"');
    for (char c : list[i]) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

}  // namespace bc::db
