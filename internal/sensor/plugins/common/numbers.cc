#include "sensor/plugins/common/numbers.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

namespace bc::plugins {

std::optional<double> ParseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    // strtod would also skip leading blanks and read hexadecimal forms.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == 'x' ||
        c == 'X' || c == '\0')
      return std::nullopt;
  }
  std::string t(s);
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return std::nullopt;
  if (errno == ERANGE && std::isinf(d)) return std::nullopt;
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

}  // namespace bc::plugins
