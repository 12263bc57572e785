#include "notify/severity.h"

namespace bc::notify {

int SeverityRank(std::string_view s) {
  if (s == "info") return 1;
  if (s == "error" || s == "critical") return 3;
  return 2;
}

const SeverityStyle& SeverityStyleOf(std::string_view s) {
  static constexpr SeverityStyle kInfo{"#2ECC71", 0x2ECC71, "good", "info", "P5"};
  static constexpr SeverityStyle kWarning{"#E67E22", 0xE67E22, "warning", "warning", "P3"};
  static constexpr SeverityStyle kError{"#E74C3C", 0xE74C3C, "attention", "error", "P1"};
  static constexpr SeverityStyle kCritical{"#E74C3C", 0xE74C3C, "attention", "critical", "P1"};
  static constexpr SeverityStyle kResolved{"#2ECC71", 0x2ECC71, "good", "warning", "P3"};
  static constexpr SeverityStyle kOther{"#3498DB", 0x3498DB, "emphasis", "warning", "P3"};
  if (s == "info") return kInfo;
  if (s == "warn" || s == "warning") return kWarning;
  if (s == "error") return kError;
  if (s == "critical") return kCritical;
  if (s == "resolve" || s == "resolved") return kResolved;
  return kOther;
}

}  // namespace bc::notify
