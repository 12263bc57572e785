#include "discovery/classify.h"

#include "base/strings.h"

namespace bc::discovery {

namespace {

// Identifier rows. An empty `fixed` means "read the description, with
// `fallback` as the default". Each prefix ends with a dot so that it names
// one enterprise exactly (9. is not 90.); the longer HP printer prefix comes
// before the HP one.
struct OidRow {
  std::vector<std::string_view> prefixes;
  std::string_view fixed;
  std::string_view fallback;
};

const std::vector<OidRow>& OidRows() {
  static const std::vector<OidRow> rows = {
      {{"1.3.6.1.4.1.9."}, "", kTypeRouter},
      {{"1.3.6.1.4.1.11.2.3.9."}, kTypePrinter, ""},
      {{"1.3.6.1.4.1.11."}, "", kTypeSwitch},
      {{"1.3.6.1.4.1.2636."}, "", kTypeRouter},
      {{"1.3.6.1.4.1.25461.", "1.3.6.1.4.1.12356."}, kTypeFirewall, ""},
      {{"1.3.6.1.4.1.318.", "1.3.6.1.4.1.534."}, kTypeUps, ""},
      {{"1.3.6.1.4.1.368.", "1.3.6.1.4.1.39165."}, kTypeCamera, ""},
      {{"1.3.6.1.4.1.253.", "1.3.6.1.4.1.1602."}, kTypePrinter, ""},
      {{"1.3.6.1.4.1.8072.", "1.3.6.1.4.1.311.", "1.3.6.1.4.1.6876."}, kTypeServer, ""},
  };
  return rows;
}

struct KeywordRow {
  std::string_view type;
  std::vector<std::string_view> keywords;
};

const std::vector<KeywordRow>& KeywordRows() {
  static const std::vector<KeywordRow> rows = {
      {kTypeFirewall, {"firewall", "asa", "pix", "fortigate", "checkpoint", "netscreen"}},
      {kTypeRouter, {"router", "cisco ios", "junos"}},
      {kTypeSwitch, {"switch", "catalyst", "nexus", "procurve", "aruba"}},
      {kTypeUps, {"ups", "uninterruptible"}},
      {kTypeCamera, {"camera", "ipcam", "hikvision", "dahua"}},
      {kTypePrinter, {"printer", "laserjet", "officejet", "xerox", "epson"}},
      {kTypeServer, {"linux", "windows", "ubuntu", "debian", "centos", "rhel", "server"}},
  };
  return rows;
}

}  // namespace

bool ContainsAny(std::string_view text, const std::vector<std::string_view>& keywords) {
  for (auto k : keywords) {
    if (text.find(k) != std::string_view::npos) return true;
  }
  return false;
}

std::string ClassifyByDescr(std::string_view lower_descr, std::string_view fallback) {
  for (const auto& row : KeywordRows()) {
    if (ContainsAny(lower_descr, row.keywords)) return std::string(row.type);
  }
  return std::string(fallback);
}

std::string FingerprintDevice(std::string_view sys_oid, std::string_view sys_descr) {
  std::string oid = ToLower(sys_oid);
  const std::string descr = ToLower(sys_descr);
  if (StartsWith(oid, ".")) oid.erase(0, 1);
  for (const auto& row : OidRows()) {
    for (auto prefix : row.prefixes) {
      if (!StartsWith(oid, prefix)) continue;
      if (!row.fixed.empty()) return std::string(row.fixed);
      return ClassifyByDescr(descr, row.fallback);
    }
  }
  return ClassifyByDescr(descr, kTypeUnknown);
}

}  // namespace bc::discovery
